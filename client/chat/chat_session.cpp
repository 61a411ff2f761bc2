#include "chat_session.h"

#include "message_exception.h"
#include "ollama_api.h"

#include <QCoreApplication>
#include <QPointer>
#include <QScopeGuard>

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
} // namespace

ChatSession::ChatSession(QObject *parent)
    : QObject(parent)
    , m_inputController(new TextController(this))
    , m_scrollController(new ScrollController(this))
    , m_messages(new ChatMessageModel(this))
{
}

ChatSession::~ChatSession()
{
    // The controllers go first, before anything else the screen owns.
    delete m_inputController;
    delete m_scrollController;
}

void ChatSession::setSending(bool sending)
{
    if (m_sending == sending)
        return;
    m_sending = sending;
    Q_EMIT sendingChanged();
}

void ChatSession::setError(std::optional<QString> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void ChatSession::scrollToBottom()
{
    m_scrollController->scrollToBottomAfterNextFrame();
}

void ChatSession::stop()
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

QCoro::Task<> ChatSession::sendChat(QString text, std::function<std::unique_ptr<OllamaApi>()> makeApi)
{
    QPointer<ChatSession> self(this);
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
    scrollToBottom();

    // Everything on screen but the empty placeholder.
    QList<ChatMessage> history;
    const auto &listed = m_messages->messages();
    for (qsizetype i = 0; i + 1 < listed.size(); ++i)
        history.append(*listed.at(i));

    std::optional<QString> gatewayError;
    std::exception_ptr otherFailure;
    try {
        const auto api = makeApi();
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
            scrollToBottom();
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
        setError(connectionFailedText(otherFailure));
    }
    setSending(false);
    // The end of a reply still changes its height (its last pieces may have waited to be shown,
    // and its Copy button appears): the list follows it there too.
    scrollToBottom();
}
