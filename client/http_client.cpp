#include "http_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {
bool hasHead(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

// Errors that Qt raises for an HTTP status rather than for a broken exchange: the body of
// such a reply is still the server's answer.
bool isStatusError(QNetworkReply::NetworkError error)
{
    return (error >= 201 && error <= 299) || (error >= 401 && error <= 499);
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme() == QLatin1String("https") ? 443 : 80)
        == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

void dispose(QNetworkReply *reply)
{
    if (!reply)
        return;
    // Abort before anything else: the reply tells its network thread through its own signals,
    // so disconnecting them first would leave the transfer running until the manager dies.
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();
}
// Abandoned exchanges that still run, oldest first. Only the UI thread touches them.
struct Lingering {
    QNetworkReply *reply;
    QElapsedTimer since;
    QTimer *deadline; // a child of the reply
};

QList<Lingering> &lingering()
{
    static QList<Lingering> list;
    return list;
}

HttpClient::LingerPolicy &lingerPolicyInForce()
{
    static HttpClient::LingerPolicy policy;
    return policy;
}

void forgetLingering(QNetworkReply *reply)
{
    lingering().removeIf([reply](const Lingering &entry) { return entry.reply == reply; });
}

// Aborts the oldest exchanges beyond the count and re-arms the others' deadlines. An abort ends
// the exchange at once: its finished signal takes it off the list and deletes the reply, and the
// manager it kept alive goes with it.
void enforceLingerPolicy()
{
    auto &list = lingering();
    const HttpClient::LingerPolicy policy = lingerPolicyInForce();
    while (list.size() > std::max(0, policy.maxExchanges))
        list.takeFirst().reply->abort();
    for (const Lingering &entry : list)
        entry.deadline->start(std::max<qint64>(0, policy.maxTime.count() - entry.since.elapsed()));
}
} // namespace

void throwIfTransportFailed(QNetworkReply *reply)
{
    const auto error = reply->error();
    if (error == QNetworkReply::NoError || (hasHead(reply) && isStatusError(error)))
        return;
    if (error == QNetworkReply::SslHandshakeFailedError)
        throw TlsFailure(reply->errorString());
    throw ConnectionFailure(reply->errorString());
}

ReplyActivity::ReplyActivity(QNetworkReply *reply, QDeadlineTimer deadline)
    : m_state(std::make_shared<State>(State{reply, deadline}))
{
}

ReplyActivity::~ReplyActivity()
{
    if (m_state->suspendedBy != this)
        return;
    // The waiting coroutine is gone or resumed: nothing may wake it any more. This never runs
    // inside one of the context's slots, which only post the resume.
    m_state->suspendedBy = nullptr;
    delete std::exchange(m_state->context, nullptr);
}

void ReplyActivity::await_suspend(std::coroutine_handle<> awaiter)
{
    State *state = m_state.get();
    state->suspendedBy = this;
    state->context = new QObject;
    std::weak_ptr<State> weak = m_state;
    auto wake = [state, awaiter, weak] {
        if (state->woken)
            return;
        state->woken = true;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [awaiter, weak] {
                const auto alive = weak.lock();
                if (alive && alive->suspendedBy)
                    awaiter.resume();
            },
            Qt::QueuedConnection);
    };
    QObject::connect(state->reply, &QNetworkReply::metaDataChanged, state->context, wake);
    QObject::connect(state->reply, &QIODevice::readyRead, state->context, wake);
    QObject::connect(state->reply, &QNetworkReply::finished, state->context, wake);
    if (!state->deadline.isForever()) {
        auto *timer = new QTimer(state->context);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, state->context, [state, wake] {
            state->timedOut = true;
            wake();
        });
        timer->start(std::max<qint64>(0, state->deadline.remainingTime()));
    }
}

HttpResponse::HttpResponse(QNetworkReply *reply)
    : m_reply(reply)
{
}

HttpResponse::~HttpResponse()
{
    dispose(m_reply);
}

void HttpResponse::abandon()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = std::exchange(m_reply, nullptr);
    if (reply->isFinished()) {
        reply->deleteLater();
        return;
    }
    reply->setProperty("velmorAbandoned", true);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
        forgetLingering(reply);
        reply->deleteLater();
    });
    QObject::connect(reply, &QObject::destroyed, [reply] { forgetLingering(reply); });

    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply] { reply->abort(); });
    Lingering entry{reply, {}, deadline};
    entry.since.start();
    lingering().append(entry);
    enforceLingerPolicy();
}

int HttpResponse::status() const
{
    return m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QByteArray HttpResponse::header(const QByteArray &name) const
{
    return m_reply->rawHeader(name);
}

QCoro::Task<std::optional<QByteArray>> HttpResponse::readChunk(QDeadlineTimer deadline)
{
    while (true) {
        if (m_reply->bytesAvailable() > 0) {
            QByteArray chunk = m_reply->readAll();
            m_received += chunk.size();
            co_return chunk;
        }
        if (m_reply->isFinished()) {
            throwIfTransportFailed(m_reply);
            // Qt takes a connection that closes early for the end of the body; a body shorter
            // than it said it would be is a broken exchange, not a complete reply. (Qt inflates
            // compressed bodies, whose length then says nothing about what we read.)
            bool declared = false;
            const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&declared);
            if (declared && m_reply->rawHeader("Content-Encoding").isEmpty() && m_received < length)
                throw ConnectionFailure(QStringLiteral("The connection closed before the whole reply arrived."));
            co_return std::nullopt;
        }
        // Awaited as a named local, never inside a condition: GCC 12 mishandles both.
        ReplyActivity activity(m_reply, deadline);
        const bool inTime = co_await activity;
        if (!inTime)
            throw HttpTimeout(QStringLiteral("The reply did not arrive in time."));
    }
}

QCoro::Task<QByteArray> HttpResponse::readAll(QDeadlineTimer deadline)
{
    QByteArray body;
    while (true) {
        const std::optional<QByteArray> chunk = co_await readChunk(deadline);
        if (!chunk)
            co_return body;
        body += *chunk;
    }
}

HttpClient::HttpClient()
    : m_manager(new QNetworkAccessManager)
{
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    m_manager->setAutoDeleteReplies(false);
}

HttpClient::~HttpClient()
{
    // Deleting the manager aborts its replies, so an abandoned exchange keeps it alive until it
    // ends. Replies may still be finishing inside the manager's own signal emission: never
    // delete it synchronously.
    QNetworkAccessManager *manager = m_manager;
    auto pending = std::make_shared<int>(0);
    for (QNetworkReply *reply : manager->findChildren<QNetworkReply *>()) {
        if (!reply->property("velmorAbandoned").toBool() || reply->isFinished())
            continue;
        ++*pending;
        QObject::connect(reply, &QObject::destroyed, manager, [manager, pending] {
            if (--*pending == 0)
                manager->deleteLater();
        });
    }
    if (*pending == 0)
        manager->deleteLater();
}

void HttpClient::abort()
{
    // Abandoned exchanges are left to their own bounds; nobody waits for them.
    for (QNetworkReply *reply : m_manager->findChildren<QNetworkReply *>())
        if (!reply->isFinished() && !reply->property("velmorAbandoned").toBool())
            reply->abort();
}

HttpClient::LingerPolicy HttpClient::lingerPolicy()
{
    return lingerPolicyInForce();
}

void HttpClient::setLingerPolicy(LingerPolicy policy)
{
    lingerPolicyInForce() = policy;
    enforceLingerPolicy();
}

int HttpClient::lingeringExchanges()
{
    return int(lingering().size());
}

bool HttpClient::isCredentialHeader(const QByteArray &name)
{
    static const QByteArray names[] = {"authorization", "proxy-authorization", "cookie", "x-train-token"};
    const QByteArray lower = name.toLower();
    for (const auto &candidate : names)
        if (lower == candidate)
            return true;
    return false;
}

QNetworkReply *HttpClient::start(const HttpRequest &request)
{
    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    QNetworkReply *reply = request.method == "GET"
        ? m_manager->get(networkRequest)
        : m_manager->sendCustomRequest(networkRequest, request.method, request.body);
    if (request.readBufferSize > 0)
        reply->setReadBufferSize(request.readBufferSize);
    return reply;
}

QCoro::Task<std::unique_ptr<HttpResponse>> HttpClient::send(HttpRequest request, QDeadlineTimer headDeadline)
{
    for (int hop = 0;; ++hop) {
        QNetworkReply *reply = start(request);
        std::unique_ptr<HttpResponse> response = std::make_unique<HttpResponse>(reply);
        while (!hasHead(reply) && !reply->isFinished()) {
            ReplyActivity activity(reply, headDeadline);
            const bool inTime = co_await activity;
            if (!inTime) {
                response->abandon();
                throw HttpTimeout(QStringLiteral("The response did not start in time."));
            }
        }
        if (!hasHead(reply))
            throwIfTransportFailed(reply);
        if (!hasHead(reply))
            throw ConnectionFailure(QStringLiteral("The connection closed before a response arrived."));

        const int status = response->status();
        const QByteArray location = reply->rawHeader("Location");
        const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
            && !location.isEmpty();
        if (!redirect)
            co_return response;

        if (hop >= maxRedirects)
            throw ConnectionFailure(QStringLiteral("Redirect limit exceeded."));
        const QUrl target = request.url.resolved(QUrl::fromEncoded(location));
        const QString scheme = target.scheme().toLower();
        if (!target.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
            throw ConnectionFailure(QStringLiteral("Redirect to an invalid location refused."));
        if (request.url.scheme().toLower() == QLatin1String("https") && scheme != QLatin1String("https"))
            throw ConnectionFailure(QStringLiteral("Redirect from https to plain http refused."));

        if (!sameOrigin(request.url, target)) {
            request.headers.removeIf([](const auto &header) { return isCredentialHeader(header.first); });
        }
        if (status == 303) {
            request.method = "GET";
            request.body.clear();
            request.headers.removeIf([](const auto &header) {
                return header.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
            });
        }
        request.url = target;
    }
}
