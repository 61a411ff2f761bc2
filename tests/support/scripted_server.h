#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QUrl>

#include <memory>
#include <utility>

// A loopback HTTP(S) server for tests that plays one script per request: it records what the
// client sent, then sends bytes, waits and closes exactly as told. It runs in its own thread
// so the client under test owns the main event loop.
namespace script {
struct Step {
    enum Kind { Send, Delay, Close } kind;
    QByteArray bytes;
    int milliseconds = 0;
};
using Script = QList<Step>;
using Headers = QList<std::pair<QByteArray, QByteArray>>;

Step send(QByteArray bytes);
Step delay(int milliseconds);
// Closes the connection (a clean TCP close; for a chunked reply without its last chunk that
// is an abrupt end).
Step close();

// A status line and headers announcing a chunked body.
QByteArray chunkedHead(int status, const Headers &headers = {});
QByteArray chunk(const QByteArray &data);
QByteArray lastChunk();
// A whole reply with Content-Length.
QByteArray reply(int status, const QByteArray &body, const Headers &headers = {});
// A 200 reply whose body arrives as the given chunks, each after the given pause.
Script streamed(const QList<QByteArray> &chunks, int pauseMilliseconds = 0);
} // namespace script

struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;

    bool hasHeader(const QByteArray &name) const;
    QByteArray header(const QByteArray &name) const;
};

// Certificates made at test time with the openssl tool: a test CA with a server certificate for
// localhost and 127.0.0.1, and a self-signed certificate that nothing trusts.
struct TestCertificates {
    QByteArray caCertificate;
    QByteArray serverCertificate;
    QByteArray serverKey;
    QByteArray untrustedCertificate;
    QByteArray untrustedKey;
    // Self-signed for localhost and 127.0.0.1 like the untrusted one, but expired.
    QByteArray expiredCertificate;
    QByteArray expiredKey;

    static const TestCertificates &instance();
    // Adds the test CA to the default configuration, as if the system store held it.
    static void trustTestCa();
};

class ScriptedServerWorker;

class ScriptedServer {
public:
    enum class Mode { Plain, Tls, UntrustedTls, ExpiredTls };

    explicit ScriptedServer(Mode mode = Mode::Plain);
    ~ScriptedServer();

    void enqueue(script::Script steps);
    QUrl url(const QString &path = QStringLiteral("/")) const;
    quint16 port() const { return m_port; }

    QList<RecordedRequest> requests() const;
    int requestCount() const;
    // Connections that the client closed while the server still held them open.
    int clientCloses() const;
    // Scripts played to their end, their close included, while the client still held on.
    int scriptsFinished() const;
    // Bytes of requests received, on every connection (after decryption).
    qint64 bytesReceived() const;
    // Connections accepted (TCP), whether or not a handshake or request followed.
    int connectionsAccepted() const;

private:
    Mode m_mode;
    QThread m_thread;
    ScriptedServerWorker *m_worker = nullptr;
    quint16 m_port = 0;
};
