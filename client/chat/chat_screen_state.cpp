#include "chat/chat_screen_state.h"

#include "connect/connect_form.h"
#include "connect/server_connection.h"
#include "ollama_api.h"
#include "platform.h"
#include "run_detached.h"
#include "text_util.h"

#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScopeGuard>
#include <QQuickItem>
#include <QQuickWindow>

#include <QCoroAsyncGenerator>

#include <coroutine>
#include <utility>

namespace {
// Resumes the awaiting coroutine on a later turn of the event loop. The network often hands over
// many pieces at once; without this turn they would all be taken in one go, and the window
// could neither draw nor react until the batch was through.
struct NextTurnOfTheEventLoop {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiter) const
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [awaiter] { awaiter.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

QString describe(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
} // namespace

void ScrollController::attach(QQuickItem *list)
{
    m_list = list;
}

void ScrollController::detach(QQuickItem *list)
{
    if (m_list == list)
        m_list = nullptr;
}

QQuickItem *ScrollController::list() const
{
    return m_list && m_list->isVisible() && m_list->window() ? m_list.data() : nullptr;
}

void ScrollController::scrollToBottomAfterNextFrame()
{
    QQuickItem *item = list();
    if (!item)
        return;
    QQuickWindow *window = item->window();
    // The next frame's synchronisation comes after the layout pass that includes this change;
    // a frameSwapped could still belong to a frame already in flight on the render thread and
    // measure a stale list. The signal may come from the render thread; the queued connection
    // brings it back here.
    m_waitingForFrame = true;
    QObject::connect(window, &QQuickWindow::afterSynchronizing, this, &ScrollController::animateToEnd,
                     Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    window->update();
}

namespace {
// Where the list's content stands when its end is shown.
qreal endOf(const QQuickItem *list)
{
    const qreal contentHeight = list->property("contentHeight").toReal();
    const qreal originY = list->property("originY").toReal();
    const qreal topMargin = list->property("topMargin").toReal();
    const qreal bottomMargin = list->property("bottomMargin").toReal();
    const qreal minY = originY - topMargin;
    return std::max(minY, originY + contentHeight + bottomMargin - list->height());
}
} // namespace

void ScrollController::showEnd(QQuickItem *list) const
{
    if (!list)
        return;
    // The view builds the last items on the way (their heights were only estimated before);
    // then the content moves the rest of the way, down to the bottom margin.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    list->setProperty("contentY", endOf(list));
}

bool ScrollController::page(QQuickItem *list, int direction)
{
    if (!list || direction == 0)
        return list && list->property("atYEnd").toBool();
    // A page is the user's own move: a scroll to the end still under way would undo it.
    if (m_animation)
        m_animation->stop();
    // A line of the previous page stays in view, so the eye keeps its place.
    constexpr qreal overlap = 48;
    const qreal step = std::max<qreal>(list->height() - overlap, list->height() / 2);
    const auto start = [list] {
        return list->property("originY").toReal() - list->property("topMargin").toReal();
    };
    const qreal target = list->property("contentY").toReal() + (direction < 0 ? -step : step);
    if (direction > 0 && target >= endOf(list)) {
        showEnd(list); // also builds the last items, whose heights were only estimated
    } else if (direction < 0 && target <= start()) {
        // The same for the first items; then the top margin shows too.
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        list->setProperty("contentY", start());
    } else {
        list->setProperty("contentY", target);
    }
    return list->property("atYEnd").toBool();
}

bool ScrollController::isScrolling() const
{
    return m_waitingForFrame || (m_animation && m_animation->state() == QAbstractAnimation::Running);
}

void ScrollController::animateToEnd()
{
    m_waitingForFrame = false;
    QQuickItem *item = list();
    if (!item)
        return;
    const qreal maxY = endOf(item);

    // A newer request replaces the running animation instead of fighting it.
    if (m_animation)
        m_animation->stop();
    auto *animation = new QPropertyAnimation(item, "contentY", item);
    animation->setDuration(180);
    // Material's standard ease-out: cubic-bezier(0, 0, 0.58, 1).
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    animation->setEasingCurve(easeOut);
    animation->setEndValue(maxY);
    // The list only estimates the height of items it has not built yet; once they are built
    // on the way down, the true end may lie a little further.
    QObject::connect(animation, &QAbstractAnimation::finished, item, [this, item] {
        if (!item->property("atYEnd").toBool())
            showEnd(item);
    });
    m_animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

ChatScreenState::ChatScreenState(QObject *parent)
    : QObject(parent)
    , m_inputController(new TextController(this))
    , m_scrollController(new ScrollController(this))
    , m_messages(new ChatMessageModel(this))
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
        m_error = m_settings.problem;
    connect(m_connection, &ServerConnection::changed, this, &ChatScreenState::onConnectionChanged);
    updateConnectForm();
    if (!m_connection->loaded())
        runDetached(m_connection->load(), "Reading the credential store");
    connect(m_messages, &ChatMessageModel::countChanged, this, &ChatScreenState::controlsChanged);
    connect(this, &ChatScreenState::sendingChanged, this, &ChatScreenState::controlsChanged);
    connect(this, &ChatScreenState::trainModeChanged, this, &ChatScreenState::composerHintChanged);
    connect(this, &ChatScreenState::pendingPromptChanged, this, &ChatScreenState::composerHintChanged);
}

ChatScreenState::~ChatScreenState()
{
    // Disposal: stop listening to the application, stop the timer, release the controllers.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        disconnect(app, nullptr, this, nullptr);
    if (m_updateTimer)
        m_updateTimer->stop();
    delete m_inputController;
    delete m_scrollController;
}

QString ChatScreenState::bannerText() const
{
    return m_pendingPrompt ? QStringLiteral("Now enter Velmor's ideal response.")
                           : QStringLiteral("Train mode: enter a user prompt.");
}

QString ChatScreenState::composerHint() const
{
    if (!m_trainMode)
        return QStringLiteral("Message Velmor...");
    return m_pendingPrompt ? QStringLiteral("Enter Velmor's ideal response...")
                           : QStringLiteral("Enter a user prompt...");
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
    if (!m_stopReply)
        return;
    // The exchange ends here for the screen, and the connection with it: the reception wakes
    // up failed, sees that it was stopped and ends without a word.
    *m_stopReply = true;
    m_stopReply.reset();
    if (OllamaApi *api = std::exchange(m_replyApi, nullptr))
        api->abort();
    const auto placeholder = std::exchange(m_streamingPlaceholder, nullptr);
    m_messages->setStreaming(placeholder, false);
    if (placeholder && placeholder->content.isEmpty())
        m_messages->remove(placeholder);
    Q_EMIT canStopChanged();
    setSending(false);
}

void ChatScreenState::setSending(bool sending)
{
    if (m_sending == sending)
        return;
    m_sending = sending;
    Q_EMIT sendingChanged();
}

void ChatScreenState::setError(std::optional<QString> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void ChatScreenState::setPendingPrompt(std::optional<QString> prompt)
{
    if (m_pendingPrompt == prompt)
        return;
    m_pendingPrompt = std::move(prompt);
    Q_EMIT pendingPromptChanged();
}

std::unique_ptr<OllamaApi> ChatScreenState::_api() const
{
    return std::make_unique<OllamaApi>(m_settings.serverBaseUrl, m_settings.apiToken, m_settings.pin());
}

void ChatScreenState::onConnectionChanged()
{
    const Settings previous = std::exchange(m_settings, m_connection->settings());
    if (m_settings.isValid() && m_error && *m_error == previous.problem)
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
    if (wanted == (m_connectForm != nullptr))
        return;
    if (wanted) {
        m_connectForm = new ConnectForm(m_connection, false, this);
        connect(m_connectForm, &ConnectForm::connected, this, [this](const QString &note) {
            if (!note.isEmpty())
                showNotice(note);
        });
    } else {
        std::exchange(m_connectForm, nullptr)->deleteLater();
    }
    Q_EMIT connectionChanged();
}

QCoro::Task<> ChatScreenState::_send()
{
    const QString text = trimWhiteSpace(m_inputController->text());
    if (text.isEmpty() || m_sending)
        co_return;
    if (m_trainMode) {
        co_await _sendTrainingTurn(text);
        co_return;
    }
    if (!m_settings.isValid()) {
        // Nothing can be sent without usable settings; say again what to fix.
        setError(m_settings.problem);
        co_return;
    }

    QPointer<ChatScreenState> self(this);
    auto placeholder = std::make_shared<ChatMessage>(ChatMessage{QStringLiteral("assistant"), QString()});

    const auto stopped = std::make_shared<bool>(false);
    setSending(true);
    setError(std::nullopt);
    m_messages->append(std::make_shared<ChatMessage>(ChatMessage{QStringLiteral("user"), text}));
    m_messages->append(placeholder);
    m_messages->setStreaming(placeholder, true);
    m_streamingPlaceholder = placeholder;
    m_stopReply = stopped;
    Q_EMIT canStopChanged();
    m_inputController->clear();
    _scrollToBottom();

    // Everything on screen but the empty placeholder.
    QList<ChatMessage> history;
    const auto &listed = m_messages->messages();
    for (qsizetype i = 0; i + 1 < listed.size(); ++i)
        history.append(*listed.at(i));

    std::optional<QString> gatewayError;
    std::exception_ptr otherFailure;
    try {
        const auto api = _api();
        m_replyApi = api.get();
        // Forgotten before the client goes, unless a later exchange has taken the place.
        const auto forget = qScopeGuard([self, api = api.get()] {
            if (self && self->m_replyApi == api)
                self->m_replyApi = nullptr;
        });
        auto stream = api->streamChat(std::move(history));
        QCORO_FOREACH(const QString &piece, stream) {
            if (!self || *stopped)
                break; // dropping the stream closes the reply
            placeholder->content += piece;
            m_messages->contentChanged(placeholder);
            _scrollToBottom();
            NextTurnOfTheEventLoop turn;
            co_await turn;
            if (!self || *stopped)
                break;
        }
    } catch (const OllamaApiException &exception) {
        gatewayError = exception.message();
    } catch (...) {
        otherFailure = std::current_exception();
    }

    // A stopped exchange was finished by stop(); whatever the stream did since is no failure.
    if (!self || *stopped)
        co_return;
    m_stopReply.reset();
    m_streamingPlaceholder.reset();
    m_messages->setStreaming(placeholder, false);
    Q_EMIT canStopChanged();
    if (gatewayError) {
        setError(*gatewayError);
        // A reply that never began leaves no empty bubble behind; a partial one stays.
        if (placeholder->content.isEmpty())
            m_messages->remove(placeholder);
    } else if (otherFailure) {
        setError(QStringLiteral("Connection failed: ") + describe(otherFailure));
    }
    setSending(false);
    // The end of a reply still changes its height (its last pieces may have waited to be shown,
    // and its Copy button appears): the list follows it there too.
    _scrollToBottom();
}

void ChatScreenState::_newChat()
{
    m_messages->clear();
    setPendingPrompt(std::nullopt);
    setError(std::nullopt);
}

void ChatScreenState::_scrollToBottom()
{
    m_scrollController->scrollToBottomAfterNextFrame();
}

void ChatScreenState::requestUpdateCheck()
{
    Q_EMIT updateCheckRequested();
    // Not waited for: the check keeps overlapping runs out by itself.
    runDetached(_checkForUpdate(), "Update check");
}

void ChatScreenState::startUp()
{
    if (m_started)
        return;
    m_started = true;
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, &ChatScreenState::onApplicationStateChanged);
    if (auto *item = qobject_cast<QQuickItem *>(parent()))
        afterFirstFrame(item);
    m_updateTimer = new QTimer(this);
    m_updateTimer->setInterval(Platform::instance().timeLimits().updateInterval);
    connect(m_updateTimer, &QTimer::timeout, this, &ChatScreenState::requestUpdateCheck);
    m_updateTimer->start();
    _showUpdateResult();
}

void ChatScreenState::afterFirstFrame(QQuickItem *item)
{
    auto whenShown = [this](QQuickWindow *window) {
        if (!window)
            return false;
        connect(window, &QQuickWindow::frameSwapped, this, &ChatScreenState::requestUpdateCheck,
                Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        return true;
    };
    if (whenShown(item->window()))
        return;
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(item, &QQuickItem::windowChanged, this, [whenShown, connection](QQuickWindow *window) {
        if (whenShown(window))
            disconnect(*connection);
    });
}

void ChatScreenState::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive)
        requestUpdateCheck();
}
