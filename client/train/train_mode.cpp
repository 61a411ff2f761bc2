#include "chat/chat_screen_state.h"

#include "connect/connect_form.h"
#include "ollama_api.h"
#include "platform.h"
#include "train/settings_dialog.h"
#include "train/train_credentials_dialog.h"

#include <QPointer>
#include <QUuid>
#include <QVariantMap>

namespace {
// Shown for a failure that is not the gateway's own (a certificate nothing trusts, a reply in a
// charset it cannot be read in), as the chat shows it: "Continue" must never seem to do nothing.
QString connectionFailed(std::exception_ptr failure)
{
    QString text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        text = QString::fromUtf8(error.what());
    } catch (...) {
        text = QStringLiteral("unknown error");
    }
    return QStringLiteral("Connection failed: ") + text;
}

// The Idempotency-Key of the pair last sent and not yet stored, held on the screen state with the
// rest of train mode. Every attempt at one pair (the same session, prompt and response) carries
// the same key, so the gateway stores the pair once even when Qt or the user sends it again.
constexpr char pairKeyProperty[] = "_trainPairKey";

QString idempotencyKeyFor(QObject *state, const QStringList &pair)
{
    const QVariantMap held = state->property(pairKeyProperty).toMap();
    if (held.value(QStringLiteral("pair")).toStringList() == pair)
        return held.value(QStringLiteral("key")).toString();
    const QString key = QUuid::createUuid().toString(QUuid::WithoutBraces);
    state->setProperty(pairKeyProperty, QVariantMap{{QStringLiteral("pair"), pair}, {QStringLiteral("key"), key}});
    return key;
}

void forgetIdempotencyKey(QObject *state)
{
    state->setProperty(pairKeyProperty, QVariant());
}
} // namespace

void ChatScreenState::setTrainSession(bool trainMode, std::optional<QString> token)
{
    // Mode and token always change together, with the conversation and the error line.
    m_trainToken = std::move(token);
    const bool modeChanged = m_trainMode != trainMode;
    m_trainMode = trainMode;
    setPendingPrompt(std::nullopt);
    m_messages->clear();
    setError(std::nullopt);
    if (modeChanged)
        Q_EMIT trainModeChanged();
}

void ChatScreenState::showNotice(const QString &text)
{
    m_notice = text;
    Q_EMIT noticeChanged();
    m_noticeTimer->start(Platform::instance().timeLimits().noticeDuration);
}

QCoro::Task<> ChatScreenState::_openSettings()
{
    QPointer<ChatScreenState> self(this);
    DialogPtr<SettingsDialog> dialog(new SettingsDialog(m_trainMode));
    co_await showModal(dialog.get());
    if (!self)
        co_return;
    const auto action = dialog->result();
    if (action == SettingsAction::exitTrainMode)
        _setTrainMode();
    else if (action == SettingsAction::enterTrainMode)
        co_await _enterTrainMode();
    else if (action == SettingsAction::server)
        co_await _openServerSettings();
}

QCoro::Task<> ChatScreenState::_openServerSettings()
{
    QPointer<ChatScreenState> self(this);
    DialogPtr<ConnectForm> form(new ConnectForm(m_connection, true));
    connect(form.get(), &ConnectForm::connected, this, [this](const QString &note) {
        if (!note.isEmpty())
            showNotice(note);
    });
    co_await showModal(form.get());
}

QCoro::Task<> ChatScreenState::_enterTrainMode()
{
    QPointer<ChatScreenState> self(this);
    DialogPtr<TrainCredentialsDialogState> dialog(new TrainCredentialsDialogState);
    co_await showModal(dialog.get());
    const auto credentials = dialog->result();
    if (!self || !credentials)
        co_return;
    if (!m_settings.isValid()) {
        setError(m_settings.problem);
        co_return;
    }

    // No busy flag: the screen stays usable while the session request runs.
    QString token;
    std::optional<QString> failure;
    try {
        const auto api = _api();
        token = co_await api->startTrainSession(credentials->password, credentials->verificationCode);
    } catch (const OllamaApiException &exception) {
        failure = exception.message();
    } catch (...) {
        failure = connectionFailed(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure) {
        setError(*failure);
        co_return;
    }
    setTrainSession(true, token);
}

void ChatScreenState::_setTrainMode()
{
    // Only the token is forgotten; the gateway is not told.
    setTrainSession(false, std::nullopt);
}

QCoro::Task<> ChatScreenState::_sendTrainingTurn(QString text)
{
    if (!m_pendingPrompt) {
        setPendingPrompt(text);
        m_messages->append(std::make_shared<ChatMessage>(ChatMessage{QStringLiteral("user"), text}));
        m_inputController->clear();
        setError(std::nullopt);
        _scrollToBottom();
        co_return;
    }
    if (!m_trainToken) {
        setError(QStringLiteral("Train mode session has expired."));
        co_return;
    }
    if (!m_settings.isValid()) {
        setError(m_settings.problem);
        co_return;
    }

    QPointer<ChatScreenState> self(this);
    const QString prompt = *m_pendingPrompt;
    const QString token = *m_trainToken;
    const QString key = idempotencyKeyFor(this, {token, prompt, text});
    setSending(true);
    setError(std::nullopt);

    std::optional<QString> failure;
    try {
        const auto api = _api();
        co_await api->submitTrainingExample(prompt, text, token, key);
        if (self) {
            forgetIdempotencyKey(this);
            m_messages->append(std::make_shared<ChatMessage>(ChatMessage{QStringLiteral("assistant"), text}));
            setPendingPrompt(std::nullopt);
            m_inputController->clear();
            _scrollToBottom();
            showNotice(QStringLiteral("Training example added to Velmor."));
        }
    } catch (const OllamaApiException &exception) {
        failure = exception.message();
    } catch (...) {
        failure = connectionFailed(std::current_exception());
    }
    if (!self)
        co_return;
    // On a failure the prompt stays pending and the response stays in the composer, ready to
    // send again under the same key.
    if (failure)
        setError(*failure);
    setSending(false);
}
