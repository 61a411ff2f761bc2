/*
 * Passes the layout's calls on to the chat, train and update controllers and hands their signals
 * back. The settings are held as a copy, replaced when the connection reports a change, and the
 * train and update controllers read it through callbacks. That copy also decides whether the
 * connect form exists, whether a chat message may go out and when a further update check is asked
 * for. Flows that wait, such as sending or a dialog, are coroutines, which plain entry points
 * start detached.
 */
#include "chat_screen_state.h"

#include "connect_form.h"
#include "ollama_api.h"
#include "platform.h"
#include "run_detached.h"
#include "server_connection.h"
#include "settings_dialog.h"
#include "text_util.h"
#include "train_session.h"
#include "update_controller.h"
#include "update_service.h"

#include <QGuiApplication>
#include <QQuickItem>

#include <utility>

// Members are initialised in the order the header declares them, so m_connection exists before
// m_settings copies from it. The callbacks given to m_train and m_update read m_settings, which is
// not built yet at that point, so they may be called only after it is.
ChatScreenState::ChatScreenState(QObject *parent)
    : QObject(parent)
    , m_chat(new ChatSession(this))
    , m_train(new TrainSession(m_chat, [this] { return m_settings.connection(); }, this))
    , m_update(new UpdateController([this] { return m_settings.connection(); }, this))
    , m_noticeTimer(new QTimer(this))
    , m_connection(new ServerConnection(QProcessEnvironment::systemEnvironment(), Settings::configFilePath(), this))
    , m_settings(m_connection->settings())
{
    m_noticeTimer->setSingleShot(true);
    connect(m_noticeTimer, &QTimer::timeout, this, [this] {
        m_notice.clear();
        Q_EMIT noticeChanged();
    });
    // Settings that are given but unusable are named on the error line; with nothing given at
    // all, the welcome view's "Connect to your server" is the explanation.
    if (m_connection->loaded() && !m_settings.isValid()
        && (m_settings.urlSource != Settings::Source::none || m_settings.tokenSource != Settings::Source::none))
        m_chat->setError(m_settings.problem);
    // Connected before load() starts, so that a change reported while loading reaches the settings
    // copy.
    connect(m_connection, &ServerConnection::changed, this, &ChatScreenState::onConnectionChanged);
    updateConnectForm();
    if (!m_connection->loaded())
        runDetached(m_connection->load(), "Reading the credential store");

    connect(m_chat, &ChatSession::sendingChanged, this, &ChatScreenState::sendingChanged);
    connect(m_chat, &ChatSession::canStopChanged, this, &ChatScreenState::canStopChanged);
    connect(m_chat, &ChatSession::errorChanged, this, &ChatScreenState::errorChanged);
    connect(m_train, &TrainSession::trainModeChanged, this, &ChatScreenState::trainModeChanged);
    connect(m_train, &TrainSession::pendingPromptChanged, this, &ChatScreenState::pendingPromptChanged);
    connect(m_train, &TrainSession::noticeRequested, this, &ChatScreenState::showNotice);
    connect(m_update, &UpdateController::checkRequested, this, &ChatScreenState::updateCheckRequested);
    connect(m_update, &UpdateController::noticeRequested, this, &ChatScreenState::showNotice);

    // newChatEnabled depends on the message count and on sending, settingsEnabled on sending
    // alone; both sources feed the one controlsChanged signal.
    connect(messages(), &ChatMessageModel::countChanged, this, &ChatScreenState::controlsChanged);
    connect(this, &ChatScreenState::sendingChanged, this, &ChatScreenState::controlsChanged);
    connect(this, &ChatScreenState::trainModeChanged, this, &ChatScreenState::composerHintChanged);
    connect(this, &ChatScreenState::pendingPromptChanged, this, &ChatScreenState::composerHintChanged);
}

ChatScreenState::~ChatScreenState()
{
    // Disposal: stop listening to the application and the timer first, then the controllers.
    delete std::exchange(m_update, nullptr);
    delete std::exchange(m_train, nullptr);
    delete std::exchange(m_chat, nullptr);
}

bool ChatScreenState::trainMode() const
{
    return m_train->trainMode();
}

const std::optional<QString> &ChatScreenState::trainToken() const
{
    return m_train->trainToken();
}

const std::optional<QString> &ChatScreenState::pendingPrompt() const
{
    return m_train->pendingPrompt();
}

bool ChatScreenState::checkingForUpdate() const
{
    return m_update->checkingForUpdate();
}

std::optional<qint64> ChatScreenState::offeredBuild() const
{
    return m_update->offeredBuild();
}

bool ChatScreenState::hasUpdateTimer() const
{
    return m_update->hasUpdateTimer();
}

QString ChatScreenState::bannerText() const
{
    return m_train->bannerText();
}

QString ChatScreenState::composerHint() const
{
    return m_train->composerHint();
}

void ChatScreenState::send()
{
    runDetached(_send(), "Sending");
}

void ChatScreenState::openSettings()
{
    runDetached(_openSettings(), "Settings");
}

void ChatScreenState::stop()
{
    m_chat->stop();
}

void ChatScreenState::showNotice(const QString &text)
{
    // A notice that arrives while another is shown replaces it and restarts the timer, so the new
    // text gets its full duration.
    m_notice = text;
    Q_EMIT noticeChanged();
    m_noticeTimer->start(Platform::instance().timeLimits().noticeDuration);
}

std::unique_ptr<OllamaApi> ChatScreenState::_api() const
{
    return std::make_unique<OllamaApi>(m_settings.connection());
}

std::unique_ptr<UpdateService> ChatScreenState::_updateService() const
{
    return m_update->updateService();
}

void ChatScreenState::onConnectionChanged()
{
    const Settings previous = std::exchange(m_settings, m_connection->settings());
    // Clears the error line only if it repeats the old settings' problem; a message with any other
    // text stays. If the new settings are unusable too, the line is left as it is.
    if (m_settings.isValid() && error() && *error() == previous.problem)
        setError(std::nullopt);
    updateConnectForm();
    Q_EMIT connectionChanged();
    // The first check that can be sent: the one after start found no server to ask.
    if (m_started && m_settings.isValid() && !previous.isValid())
        requestUpdateCheck();
}

void ChatScreenState::updateConnectForm()
{
    const bool wanted = m_connection->loaded() && !m_settings.isValid();
    // The form exists exactly while wanted is true. When loaded settings become usable, wanted is
    // false while the pointer is still set, so the form is dropped; a second call finds false on
    // both sides and returns without a signal.
    if (wanted == (m_connectForm != nullptr))
        return;
    if (wanted) {
        m_connectForm = new ConnectForm(m_connection, false, this);
        connect(m_connectForm, &ConnectForm::connected, this, [this](const QString &note) {
            if (!note.isEmpty())
                showNotice(note);
        });
    } else {
        // The pointer is null at once, so the signal below already reports no form, but the object
        // lives until control returns to the event loop, in case the form's own code led here and
        // is still running.
        std::exchange(m_connectForm, nullptr)->deleteLater();
    }
    Q_EMIT connectionChanged();
}

QCoro::Task<> ChatScreenState::_send()
{
    const QString text = trimWhiteSpace(inputController()->text());
    if (text.isEmpty() || sending())
        co_return;
    if (trainMode()) {
        co_await _sendTrainingTurn(text);
        co_return;
    }
    if (!m_settings.isValid()) {
        // Nothing can be sent without usable settings; say again what to fix.
        setError(m_settings.problem);
        co_return;
    }
    // The client is made when the exchange starts, from the settings as they are then. Named
    // locals only: GCC 12 destroys a temporary of class type in a co_await expression too early.
    std::function<std::unique_ptr<OllamaApi>()> makeApi = [connection = m_settings.connection()] {
        // The lambda holds its own copy of the connection, taken when _send got this far; settings
        // changed later apply to the next message.
        return std::make_unique<OllamaApi>(connection);
    };
    auto exchange = m_chat->sendChat(text, std::move(makeApi));
    co_await exchange;
}

void ChatScreenState::_newChat()
{
    // Train mode stays as it is; only the prompt waiting in it is dropped.
    messages()->clear();
    m_train->setPendingPrompt(std::nullopt);
    setError(std::nullopt);
}

void ChatScreenState::_scrollToBottom()
{
    m_chat->scrollToBottom();
}

QCoro::Task<> ChatScreenState::_checkForUpdate()
{
    return m_update->checkForUpdate();
}

QCoro::Task<bool> ChatScreenState::_offerUpdate(AppRelease release)
{
    return m_update->offerUpdate(std::move(release));
}

void ChatScreenState::_showUpdateResult()
{
    m_update->showUpdateResult(qobject_cast<QQuickItem *>(parent()));
}

QCoro::Task<> ChatScreenState::_openSettings()
{
    // The state can be destroyed while the dialog is open, so self is tested after the wait before
    // any member is used. The dialog belongs to the coroutine frame and its result can still be
    // read then.
    QPointer<ChatScreenState> self(this);
    DialogPtr<SettingsDialog> dialog(new SettingsDialog(trainMode()));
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
    // No member is used after the wait, so no QPointer is needed here. With this as the
    // connection's context, the notice handler is disconnected if the state goes first.
    DialogPtr<ConnectForm> form(new ConnectForm(m_connection, true));
    connect(form.get(), &ConnectForm::connected, this, [this](const QString &note) {
        if (!note.isEmpty())
            showNotice(note);
    });
    co_await showModal(form.get());
}

QCoro::Task<> ChatScreenState::_enterTrainMode()
{
    return m_train->enter();
}

void ChatScreenState::_setTrainMode()
{
    m_train->leave();
}

QCoro::Task<> ChatScreenState::_sendTrainingTurn(QString text)
{
    return m_train->sendTurn(std::move(text));
}

void ChatScreenState::requestUpdateCheck()
{
    m_update->requestCheck();
}

void ChatScreenState::startUp()
{
    if (m_started)
        return;
    // Also read by onConnectionChanged, which asks for a check only after start-up and only when
    // settings go from unusable to usable; swapping one usable server for another asks for none.
    m_started = true;
    m_update->start(qobject_cast<QQuickItem *>(parent()));
}

void ChatScreenState::onApplicationStateChanged(Qt::ApplicationState state)
{
    m_update->onApplicationStateChanged(state);
}
