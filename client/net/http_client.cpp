#include "http_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QVariantMap>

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
    return originOf(a) == originOf(b);
}

bool isBodilessMethod(const QByteArray &method)
{
    return method == "GET" || method == "HEAD";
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
bool &handshakePinning()
{
    static bool honoured = true;
    return honoured;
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

namespace {
// What the handshake learnt about a certificate it did not accept, kept on the reply until the
// failure is thrown.
const char certificateProperty[] = "velmorCertificate";

// The faults a pin excuses: nobody vouches for the certificate, and the name it carries. Anything
// else (expired, not yet valid, revoked, wrong purpose, a broken signature) fails even when pinned.
bool pinExcuses(QSslError::SslError error)
{
    switch (error) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::HostNameMismatch:
        return true;
    default:
        return false;
    }
}

QSslCertificate leafCertificate(QNetworkReply *reply, const QList<QSslError> &errors)
{
    QSslCertificate leaf = reply->sslConfiguration().peerCertificate();
    if (leaf.isNull()) {
        for (const QSslError &error : errors)
            if (!error.certificate().isNull())
                return error.certificate();
    }
    return leaf;
}


QString pinMismatchMessage(const QUrl &url, const QByteArray &seen, const QByteArray &pinned,
                           const QList<QSslError> &faults)
{
    const QString where = hostAndPort(url);
    if (seen != pinned)
        return QStringLiteral("The certificate of %1 is not the one you trusted: it has the SHA-256 fingerprint %2, "
                              "the trusted one has %3.")
            .arg(where, formatFingerprint(seen), formatFingerprint(pinned));
    QStringList reasons;
    for (const QSslError &fault : faults)
        reasons.append(fault.errorString());
    return QStringLiteral("The trusted certificate of %1 is no longer accepted (%2): it has the SHA-256 fingerprint "
                          "%3, the trusted one has %4.")
        .arg(where, reasons.join(QStringLiteral("; ")), formatFingerprint(seen), formatFingerprint(pinned));
}

// Decides a certificate in the handshake. With a pin for this origin the pin alone decides (the
// request carries no trusted issuers, so every certificate arrives here); otherwise nothing is
// excused and the fingerprint is kept so the user can be offered to pin it.
void watchHandshake(QNetworkReply *reply, std::optional<CertificatePin> pin)
{
    const QUrl url = reply->url();
    QObject::connect(
        reply, &QNetworkReply::sslErrors, reply,
        [reply, pin, url](const QList<QSslError> &errors) {
            const QSslCertificate leaf = leafCertificate(reply, errors);
            const QByteArray digest = leaf.isNull() ? QByteArray() : leaf.digest(QCryptographicHash::Sha256);
            QList<QSslError> faults;
            for (const QSslError &error : errors)
                if (!pinExcuses(error.error()))
                    faults.append(error);
            QVariantMap seen{{QStringLiteral("host"), url.host()},
                             {QStringLiteral("port"), url.port(443)},
                             {QStringLiteral("sha256"), digest},
                             {QStringLiteral("pinnable"), faults.isEmpty() && !digest.isEmpty()}};
            if (pin) {
                if (!digest.isEmpty() && digest == pin->sha256 && faults.isEmpty()) {
                    reply->ignoreSslErrors(errors); // exactly these, for this one handshake
                    return;
                }
                seen.insert(QStringLiteral("mismatch"), pinMismatchMessage(url, digest, pin->sha256, faults));
            }
            reply->setProperty(certificateProperty, seen);
        },
        Qt::DirectConnection);
    if (!pin)
        return;
    // The check that holds on every TLS back end: whatever got through the handshake must be the
    // pinned certificate. Schannel checks the system's roots whatever the CA list says, so there a
    // certificate the system trusts gets through the handshake and only this stops it. Qt emits
    // encrypted() before it writes an HTTP/1.1 request, so aborting here stops the request before
    // a byte of it is written (HTTP/2 is off: Qt 6.4's may write first).
    QObject::connect(
        reply, &QNetworkReply::encrypted, reply,
        [reply, pin, url] {
            const QSslCertificate leaf = reply->sslConfiguration().peerCertificate();
            const QByteArray digest = leaf.isNull() ? QByteArray() : leaf.digest(QCryptographicHash::Sha256);
            if (digest == pin->sha256)
                return;
            reply->setProperty(certificateProperty,
                               QVariantMap{{QStringLiteral("mismatch"), pinMismatchMessage(url, digest, pin->sha256, {})}});
            reply->abort();
        },
        Qt::DirectConnection);
}
} // namespace


namespace {
[[noreturn]] void throwCertificateFailure(QNetworkReply *reply, const QVariantMap &seen)
{
    if (seen.contains(QStringLiteral("mismatch")))
        throw PinnedCertificateMismatch(seen.value(QStringLiteral("mismatch")).toString());
    throw UntrustedCertificate(reply->errorString(), seen.value(QStringLiteral("host")).toString(),
                               seen.value(QStringLiteral("port")).toInt(),
                               seen.value(QStringLiteral("sha256")).toByteArray(),
                               seen.value(QStringLiteral("pinnable")).toBool());
}
} // namespace

void throwIfTransportFailed(QNetworkReply *reply)
{
    const auto error = reply->error();
    if (error == QNetworkReply::NoError || (hasHead(reply) && isStatusError(error)))
        return;
    const QVariantMap seen = reply->property(certificateProperty).toMap();
    if (!seen.isEmpty() && (error == QNetworkReply::SslHandshakeFailedError || seen.contains(QStringLiteral("mismatch"))))
        throwCertificateFailure(reply, seen);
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

HttpClient::HttpClient(std::optional<CertificatePin> pin)
    : m_manager(new QNetworkAccessManager)
    , m_pin(std::move(pin))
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

void HttpClient::setHandshakePinning(bool enabled)
{
    handshakePinning() = enabled;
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
    // HTTP/1.1 only (the gateway speaks nothing else). Qt 6.4's HTTP/2 may write a request before
    // the pin's encrypted() check (watchHandshake) has run, and that check is the pin's only
    // barrier where the TLS back end ignores the empty CA list (Schannel on Windows).
    networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    const bool pinned = m_pin && m_pin->covers(request.url);
    if (pinned && handshakePinning()) {
        // No issuer is trusted for the pinned origin, so every certificate it shows reaches the
        // handshake check, where only the pinned one is let through.
        QSslConfiguration configuration = networkRequest.sslConfiguration();
        configuration.setCaCertificates({});
        networkRequest.setSslConfiguration(configuration);
    }
    QNetworkReply *reply = request.method == "GET"
        ? m_manager->get(networkRequest)
        : m_manager->sendCustomRequest(networkRequest, request.method, request.body);
    if (request.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        watchHandshake(reply, pinned ? m_pin : std::nullopt);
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

        // 303 turns every request into a GET without content; the others send it again.
        const bool resendsContent = status != 303 && (!request.body.isEmpty() || !isBodilessMethod(request.method));
        if (!sameOrigin(request.url, target)) {
            // What a request carries (a train password, a whole conversation) is meant for the
            // server it was written for: it never travels on to another one.
            if (resendsContent)
                throw ConnectionFailure(QStringLiteral("Redirect to another server (%1) refused: the request carries "
                                                       "content meant for %2.")
                                            .arg(originOf(target), originOf(request.url)));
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
