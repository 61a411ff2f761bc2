#pragma once

#include "connection.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;
class QObject;

// Failures of the HTTP layer. Each carries the text the user may see after a caller's prefix.
class HttpException : public std::runtime_error {
public:
    explicit HttpException(const QString &message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {
    }
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// A socket failure or a broken HTTP exchange (including a refused redirect).
class ConnectionFailure : public HttpException {
public:
    using HttpException::HttpException;
};

// The secure handshake failed, for instance because the certificate is not trusted.
class TlsFailure : public HttpException {
public:
    using HttpException::HttpException;
};

// The server's certificate is not trusted by the system. Carries what a person needs to decide
// whether to pin it: where it was seen and its SHA-256 fingerprint.
class UntrustedCertificate : public TlsFailure {
public:
    UntrustedCertificate(const QString &message, QString host, int port, QByteArray sha256, bool pinnable)
        : TlsFailure(message)
        , m_host(std::move(host))
        , m_port(port)
        , m_sha256(std::move(sha256))
        , m_pinnable(pinnable)
    {
    }
    const QString &host() const { return m_host; }
    int port() const { return m_port; }
    const QByteArray &sha256() const { return m_sha256; }
    // False when the certificate has a fault that a pin does not excuse (expired, not yet valid,
    // revoked, wrong purpose): only the lack of a trusted issuer and the host name are excused.
    bool pinnable() const { return m_pinnable; }

private:
    QString m_host;
    int m_port;
    QByteArray m_sha256;
    bool m_pinnable;
};

// A host with a pinned certificate showed another one, or the pinned one is no longer valid.
// The message names both fingerprints.
class PinnedCertificateMismatch : public TlsFailure {
public:
    using TlsFailure::TlsFailure;
};

// A deadline given to the HTTP layer passed before the awaited part of the exchange arrived.
class HttpTimeout : public HttpException {
public:
    using HttpException::HttpException;
};

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // How much of the body may wait unread in memory; 0 is unbounded. A bound makes the
    // connection wait for the reader, so a large download never piles up in memory.
    qint64 readBufferSize = 0;
};

// Resumes the awaiting coroutine on the next sign of life of a reply (head, body data, end)
// or when the deadline passes. The resume is queued, so the coroutine never runs inside one
// of the reply's signal emissions and may drop the reply freely.
class ReplyActivity {
public:
    ReplyActivity(QNetworkReply *reply, QDeadlineTimer deadline);
    // Copies share one wait; only the copy that suspended owns the wake-up.
    ReplyActivity(const ReplyActivity &) = default;
    ReplyActivity &operator=(const ReplyActivity &) = delete;
    ~ReplyActivity();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiter);
    // False when the deadline passed.
    bool await_resume() const noexcept { return !m_state->timedOut; }

private:
    struct State {
        QNetworkReply *reply;
        QDeadlineTimer deadline;
        QObject *context = nullptr;
        const ReplyActivity *suspendedBy = nullptr;
        bool woken = false;
        bool timedOut = false;
    };
    std::shared_ptr<State> m_state;
};

// The final response of an exchange, after redirects. Dropping it aborts the exchange if it
// is still running, which closes the connection.
class HttpResponse {
public:
    explicit HttpResponse(QNetworkReply *reply);
    HttpResponse(const HttpResponse &) = delete;
    HttpResponse &operator=(const HttpResponse &) = delete;
    ~HttpResponse();

    int status() const;
    QByteArray header(const QByteArray &name) const;

    // The next piece of the body, or nothing once the body has ended. Throws ConnectionFailure
    // or TlsFailure when the exchange breaks, HttpTimeout when the deadline passes first.
    QCoro::Task<std::optional<QByteArray>> readChunk(QDeadlineTimer deadline = QDeadlineTimer::Forever);
    QCoro::Task<QByteArray> readAll(QDeadlineTimer deadline = QDeadlineTimer::Forever);

    // Stops waiting without withdrawing the request: the exchange runs on unobserved (the server
    // may still act on it) and its reply is thrown away when it ends.
    void abandon();

private:
    QNetworkReply *m_reply;
    qint64 m_received = 0;
};

// The HTTP client every request of the program goes through. It follows redirects itself
// (at most five) so that credentials never travel to another origin: a hop that changes
// scheme, host or port drops them, and a hop from https to plain http is refused.
// A request that carries content never follows a redirect to another origin: it fails with
// ConnectionFailure naming that origin. HTTP/1.1 only.
// With a pin, a connection to the pinned host and port is accepted only when its certificate is
// the pinned one, before any byte of the request is written: compared when the connection is
// encrypted, on every TLS back end, and in the handshake too where the back end honours an empty
// CA list (OpenSSL; Schannel checks the system's roots regardless). Every other origin, a
// redirect target included, is checked with the system's trust.
class HttpClient {
public:
    explicit HttpClient(std::optional<CertificatePin> pin = std::nullopt);
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;
    ~HttpClient();

    static constexpr int maxRedirects = 5;

    // How many abandoned exchanges may run on unobserved at once, and for how long each. Past
    // either bound the oldest is aborted: against a gateway that never answers, every timed-out
    // request would otherwise keep its manager, thread and socket alive for good.
    struct LingerPolicy {
        int maxExchanges = 4;
        std::chrono::milliseconds maxTime{std::chrono::minutes(10)};
    };
    static LingerPolicy lingerPolicy();
    // Applies at once to the exchanges already lingering.
    static void setLingerPolicy(LingerPolicy policy);
    static int lingeringExchanges();

    // Sends the request and waits until the head of the final response has arrived. When the
    // deadline passes first, the request is abandoned, not withdrawn, and HttpTimeout is thrown.
    QCoro::Task<std::unique_ptr<HttpResponse>> send(HttpRequest request,
                                                    QDeadlineTimer headDeadline = QDeadlineTimer::Forever);

    // Ends every exchange of this client that someone still awaits, at once: the connection
    // closes, and the awaiting reader fails with ConnectionFailure.
    void abort();

    // Off: the pinned origin's handshake gets the usual CA list, as on a TLS back end that ignores
    // an empty one (Schannel), so that tests see the encrypted() check hold alone.
    static void setHandshakePinning(bool enabled);

    // Header names that carry credentials and are dropped on a hop to another origin.
    static bool isCredentialHeader(const QByteArray &name);

private:
    QNetworkReply *start(const HttpRequest &request);

    QNetworkAccessManager *m_manager;
    std::optional<CertificatePin> m_pin;
};

// Throws the failure a finished or broken reply stands for, if any.
void throwIfTransportFailed(QNetworkReply *reply);
