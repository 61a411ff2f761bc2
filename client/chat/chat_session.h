#pragma once

#include "chat_message_model.h"
#include "scroll_controller.h"
#include "text_controller.h"

#include <QObject>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class OllamaApi;

// The conversation on the screen and the one exchange that may be under way: the message list,
// the composer's text, the busy flag, the error line and the streaming chat reply. Train mode
// works on the same list, composer, flag and error line.
class ChatSession : public QObject {
    Q_OBJECT

public:
    explicit ChatSession(QObject *parent = nullptr);
    ~ChatSession() override;

    ChatMessageModel *messages() const { return m_messages; }
    TextController *inputController() const { return m_inputController; }
    ScrollController *scrollController() const { return m_scrollController; }
    bool sending() const { return m_sending; }
    // A chat reply is arriving and may be stopped (a training submission cannot be).
    bool canStop() const { return m_stopReply != nullptr; }
    const std::optional<QString> &error() const { return m_error; }

    void setSending(bool sending);
    void setError(std::optional<QString> error);
    // Scrolls the list to its end after the next frame.
    void scrollToBottom();

    // One chat exchange: `text` (trimmed, not empty) joins the list as the user's turn, the
    // conversation so far goes to the gateway through a client made by `makeApi`, and the reply
    // fills an assistant message as it streams in. Finishes when the reply has ended, failed or
    // been stopped; a failure is left on the error line.
    QCoro::Task<> sendChat(QString text, std::function<std::unique_ptr<OllamaApi>()> makeApi);
    // Stops the reply that is arriving: the request ends, the partial reply stays, no error.
    void stop();

Q_SIGNALS:
    void sendingChanged();
    void canStopChanged();
    void errorChanged();

private:
    TextController *m_inputController;
    ScrollController *m_scrollController;
    ChatMessageModel *m_messages;
    bool m_sending = false;
    std::optional<QString> m_error;
    // Set while a chat reply streams; stop() sets what it points to.
    std::shared_ptr<bool> m_stopReply;
    // The client reading the reply, so that Stop closes the connection at once, even while the
    // server sends nothing.
    OllamaApi *m_replyApi = nullptr;
    ChatMessageModel::Message m_streamingPlaceholder;
};
