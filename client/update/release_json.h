#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

// Reading what the update server announces (the release, its manifest, the patch index): a value
// of another type than the one asked for, or a number out of range, counts as absent.
namespace ReleaseJson {

// The named member of an object; null when the value is no object or has no such member.
inline nlohmann::json member(const nlohmann::json &object, const char *name)
{
    if (!object.is_object())
        return nlohmann::json();
    const auto it = object.find(name);
    return it == object.end() ? nlohmann::json() : *it;
}

// An integer written without fraction or exponent that fits in 64 signed bits. The parser keeps
// 12.0 and 1e3 as floating-point numbers and non-negative integers as unsigned ones.
inline std::optional<qint64> readInteger(const nlohmann::json &value)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

inline std::optional<QString> readText(const nlohmann::json &value)
{
    if (!value.is_string())
        return std::nullopt;
    return QString::fromStdString(value.get<std::string>());
}

} // namespace ReleaseJson
