#pragma once

#include <QString>

#include <nlohmann/json.hpp>

// One turn of a conversation. The content changes in place while a reply streams in.
struct ChatMessage {
    QString role;
    QString content;

    nlohmann::ordered_json toJson() const;
};
