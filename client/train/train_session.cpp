/*
 * Runs train mode as two coroutines over the chat's list, composer and error line. Entering shows
 * the credentials dialog, asks the gateway for a token and starts a session with an empty
 * conversation. Turns then alternate: the first is kept as the pending prompt, the next is sent
 * with it as one pair, and success clears the prompt for another round. This object may be gone
 * when a flow wakes, so each flow checks for that before touching a member.
 */
#include "train_session.h"

#include "chat_session.h"
#include "dialogs.h"
#include "message_exception.h"
#include "ollama_api.h"
#include "train_credentials_dialog.h"

#include <QPointer>
#include <QUuid>

TrainSession::TrainSession(ChatSession *chat, std::function<Connection()> connection, QObject *parent)
    : QObject(parent)
    , m_chat(chat)
    , m_connection(std::move(connection))
{
}

QString TrainSession::bannerText() const
{
    return m_pendingPrompt ? QStringLiteral("Now enter Velmor's ideal response.")
                           : QStringLiteral("Train mode: enter a user prompt.");
}

QString TrainSession::composerHint() const
{
    if (!m_trainMode)
        return QStringLiteral("Message Velmor...");
    return m_pendingPrompt ? QStringLiteral("Enter Velmor's ideal response...")
                           : QStringLiteral("Enter a user prompt...");
}

void TrainSession::setPendingPrompt(std::optional<QString> prompt)
{
    if (m_pendingPrompt == prompt)
        return;
    m_pendingPrompt = std::move(prompt);
    Q_EMIT pendingPromptChanged();
}

void TrainSession::setSession(bool trainMode, std::optional<QString> token)
{
    // Token and mode are both set before a signal goes out, so listeners see them together.
    // Entering again while in train mode swaps the token and empties the conversation without
    // announcing a mode change.
    m_trainToken = std::move(token);
    const bool modeChanged = m_trainMode != trainMode;
    m_trainMode = trainMode;
    setPendingPrompt(std::nullopt);
    m_chat->messages()->clear();
    m_chat->setError(std::nullopt);
    if (modeChanged)
        Q_EMIT trainModeChanged();
}

QString TrainSession::idempotencyKeyFor(const QStringList &pair)
{
    // The list holds token, prompt and response. Sending it again unchanged returns the stored
    // key, while changing one character of the response makes a new pair with a new key.
    if (m_keyedPair != pair) {
        m_keyedPair = pair;
        m_pairKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    return m_pairKey;
}

QCoro::Task<> TrainSession::enter()
{
    QPointer<TrainSession> self(this);
    DialogPtr<TrainCredentialsDialog> dialog(new TrainCredentialsDialog);
    co_await showModal(dialog.get());
    const auto credentials = dialog->result();
    if (!self || !credentials)
        co_return;
    // Read after the dialog has closed, so the request goes to the server that is set by then.
    const Connection connection = m_connection();
    if (!connection.isValid()) {
        m_chat->setError(connection.problem);
        co_return;
    }

    // No busy flag: the screen stays usable while the session request runs.
    QString token;
    std::optional<QString> failure;
    try {
        const auto api = std::make_unique<OllamaApi>(connection);
        token = co_await api->startTrainSession(credentials->password, credentials->verificationCode);
    } catch (const OllamaApiException &exception) {
        failure = exception.message();
    } catch (...) {
        // Not the gateway's own failure (a certificate nothing trusts, say): shown as the chat
        // shows it, so "Continue" never seems to do nothing.
        failure = connectionFailedText(std::current_exception());
    }
    if (!self)
        co_return;
    // Returning before setSession leaves a session that was already open, and its conversation, as
    // they were.
    if (failure) {
        m_chat->setError(*failure);
        co_return;
    }
    setSession(true, token);
}

QCoro::Task<> TrainSession::sendTurn(QString text)
{
    // A prompt alone sends nothing; it waits here until its response arrives.
    if (!m_pendingPrompt) {
        setPendingPrompt(text);
        m_chat->messages()->append(std::make_shared<ChatMessage>(ChatMessage{QStringLiteral("user"), text}));
        m_chat->inputController()->clear();
        m_chat->setError(std::nullopt);
        m_chat->scrollToBottom();
        co_return;
    }
    if (!m_trainToken) {
        m_chat->setError(QStringLiteral("Train mode session has expired."));
        co_return;
    }
    const Connection connection = m_connection();
    if (!connection.isValid()) {
        m_chat->setError(connection.problem);
        co_return;
    }

    QPointer<TrainSession> self(this);
    QPointer<ChatSession> chat(m_chat);
    // Prompt and token are copied because the members can change while the request runs.
    const QString prompt = *m_pendingPrompt;
    const QString token = *m_trainToken;
    const QString key = idempotencyKeyFor({token, prompt, text});
    m_chat->setSending(true);
    m_chat->setError(std::nullopt);

    std::optional<QString> failure;
    try {
        const auto api = std::make_unique<OllamaApi>(connection);
        co_await api->submitTrainingExample(prompt, text, token, key);
        if (self && chat) {
            // Forgetting the pair once it is stored gives a later, deliberate repeat of the same
            // text a key of its own.
            m_keyedPair.clear();
            m_pairKey.clear();
            m_chat->messages()->append(std::make_shared<ChatMessage>(ChatMessage{QStringLiteral("assistant"), text}));
            setPendingPrompt(std::nullopt);
            m_chat->inputController()->clear();
            m_chat->scrollToBottom();
            Q_EMIT noticeRequested(QStringLiteral("Training example added to Velmor."));
        }
    } catch (const OllamaApiException &exception) {
        failure = exception.message();
    } catch (...) {
        failure = connectionFailedText(std::current_exception());
    }
    if (!self || !chat)
        co_return;
    // On a failure the prompt stays pending and the response stays in the composer, ready to
    // send again under the same key.
    if (failure)
        m_chat->setError(*failure);
    // Success and failure both arrive here, because the handlers above turn exceptions into text;
    // otherwise the chat would stay busy.
    m_chat->setSending(false);
}
