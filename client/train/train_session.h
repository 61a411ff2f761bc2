#pragma once

#include "connection.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <optional>

class ChatSession;

// Train mode on the chat screen: the session token, the prompt waiting for its ideal response,
// and the flows that open a session and submit each prompt and response pair. It works on the
// chat's own list, composer, busy flag and error line.
class TrainSession : public QObject {
    Q_OBJECT

public:
    // `connection` gives the server as it stands when a flow needs it.
    TrainSession(ChatSession *chat, std::function<Connection()> connection, QObject *parent = nullptr);

    bool trainMode() const { return m_trainMode; }
    const std::optional<QString> &trainToken() const { return m_trainToken; }
    const std::optional<QString> &pendingPrompt() const { return m_pendingPrompt; }

    QString bannerText() const;
    QString composerHint() const;

    void setPendingPrompt(std::optional<QString> prompt);
    // Mode and token always change together, with the conversation and the error line.
    void setSession(bool trainMode, std::optional<QString> token);

    // Asks for credentials and opens a session with them.
    QCoro::Task<> enter();
    // Leaves train mode: only the token is forgotten; the gateway is not told.
    void leave() { setSession(false, std::nullopt); }
    // The composer's text as the next turn: a prompt first, then its ideal response, which
    // submits the pair.
    QCoro::Task<> sendTurn(QString text);

Q_SIGNALS:
    void trainModeChanged();
    void pendingPromptChanged();
    void noticeRequested(const QString &text);

private:
    // The Idempotency-Key for this pair: the same for every attempt at one pair (the same
    // session, prompt and response), so the gateway stores the pair once even when Qt or the
    // user sends it again; a new one for any other pair.
    QString idempotencyKeyFor(const QStringList &pair);

    ChatSession *m_chat;
    std::function<Connection()> m_connection;
    bool m_trainMode = false;
    std::optional<QString> m_trainToken;
    std::optional<QString> m_pendingPrompt;
    // The pair last sent and not yet stored, with its key.
    QStringList m_keyedPair;
    QString m_pairKey;
};
