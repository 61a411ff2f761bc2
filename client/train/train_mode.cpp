#include "chat/chat_screen_state.h"

#include "ollama_api.h"
#include "platform.h"
#include "train/settings_dialog.h"
#include "train/train_credentials_dialog.h"

#include <QPointer>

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
    try {
        const auto api = _api();
        token = co_await api->startTrainSession(credentials->password, credentials->verificationCode);
    } catch (const OllamaApiException &exception) {
        if (self)
            setError(exception.message());
        co_return;
    }
    if (!self)
        co_return;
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
    setSending(true);
    setError(std::nullopt);

    std::exception_ptr otherFailure;
    try {
        const auto api = _api();
        co_await api->submitTrainingExample(prompt, text, token);
        if (self) {
            m_messages->append(std::make_shared<ChatMessage>(ChatMessage{QStringLiteral("assistant"), text}));
            setPendingPrompt(std::nullopt);
            m_inputController->clear();
            _scrollToBottom();
            showNotice(QStringLiteral("Training example added to Velmor."));
        }
    } catch (const OllamaApiException &exception) {
        // The prompt stays pending and the response stays in the composer, ready to send again.
        if (self)
            setError(exception.message());
    } catch (...) {
        otherFailure = std::current_exception();
    }
    if (self)
        setSending(false);
    if (otherFailure)
        std::rethrow_exception(otherFailure);
}
