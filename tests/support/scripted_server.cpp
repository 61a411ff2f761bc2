/*
 * Runs a small HTTP or HTTPS server on its own thread and replays answers a test queued
 * beforehand. The script functions build the steps and enqueue stores them; the worker accepts
 * connections, gathers bytes until a request is complete, records it, takes the oldest script and
 * plays it. Scripts, requests and counters are shared by the two threads under the worker's mutex,
 * while sockets and timers stay on the worker's thread. The TLS modes use certificates created
 * once per process, and a client that should accept the good one needs trustTestCa first.
 */
#include "scripted_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <stdexcept>

namespace script {
Step send(QByteArray bytes)
{
    return {Step::Send, std::move(bytes), 0};
}

Step delay(int milliseconds)
{
    return {Step::Delay, {}, milliseconds};
}

Step close()
{
    return {Step::Close, {}, 0};
}


namespace {
QByteArray statusLine(int status)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
}
QByteArray headerLines(const Headers &headers)
{
    QByteArray lines;
    for (const auto &[name, value] : headers)
        lines += name + ": " + value + "\r\n";
    return lines;
}
} // namespace

QByteArray chunkedHead(int status, const Headers &headers)
{
    return statusLine(status) + headerLines(headers) + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

// The size is written in hexadecimal: 26 bytes give 1a. Empty data gives the same bytes as
// lastChunk(), which ends the body, so a chunk in mid-stream must not be empty.
QByteArray chunk(const QByteArray &data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

QByteArray lastChunk()
{
    return "0\r\n\r\n";
}

// The Connection header only announces the close: the script still needs a close() step after this
// reply.
QByteArray reply(int status, const QByteArray &body, const Headers &headers)
{
    return statusLine(status) + headerLines(headers) + "Content-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

// A pause comes before each chunk, the first included: three chunks make 1 + 3 * 2 + 2 = 9 steps,
// or 6 without pauses.
Script streamed(const QList<QByteArray> &chunks, int pauseMilliseconds)
{
    Script steps{send(chunkedHead(200, {{"Content-Type", "application/x-ndjson"}}))};
    for (const auto &data : chunks) {
        if (pauseMilliseconds > 0)
            steps.append(delay(pauseMilliseconds));
        steps.append(send(chunk(data)));
    }
    steps.append(send(lastChunk()));
    steps.append(close());
    return steps;
}
} // namespace script

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The first match wins when a header is repeated. A missing header and one with an empty value
// both give an empty result; hasHeader tells them apart.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    return {};
}

namespace {
QByteArray runOpenssl(const QString &dir, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

// Windows has no openssl command: there the certificates are made beforehand on the build
// machine (scripts/windows/test.sh, with tests/windows/tls_server.py) and found through
// VELMOR_TEST_CERTIFICATES, a folder holding the files below.
TestCertificates readCertificates(const QString &d)
{
    return {readFile(d + "/ca.crt"), readFile(d + "/server.crt"), readFile(d + "/server.key"),
            readFile(d + "/rogue.crt"), readFile(d + "/rogue.key"), readFile(d + "/expired.crt"),
            readFile(d + "/expired.key")};
}

TestCertificates makeCertificates()
{
    if (const QString made = qEnvironmentVariable("VELMOR_TEST_CERTIFICATES"); !made.isEmpty())
        return readCertificates(made);
    // The folder is deleted when this function returns, so readCertificates has to load the files
    // into memory before that.
    QTemporaryDir dir;
    const QString d = dir.path();
    // The keys are elliptic curve and unencrypted because listen() loads them as QSsl::Ec without
    // a passphrase.
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    runOpenssl(d, QStringList{"req", "-x509"} + ecKey
                      + QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Velmor Test CA",
                                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                    "keyUsage=critical,keyCertSign,cRLSign"});
    runOpenssl(d, QStringList{"req"} + ecKey
                      + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
    QFile ext(d + QStringLiteral("/ext.cnf"));
    ext.open(QIODevice::WriteOnly);
    ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
              "extendedKeyUsage=serverAuth\n");
    ext.close();
    runOpenssl(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                   "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf"});
    // Carries the same names as the server certificate but is signed by itself, so a client that
    // trusts the test CA rejects it for its issuer and not for its host name.
    runOpenssl(d, QStringList{"req", "-x509"} + ecKey
                      + QStringList{"-keyout", "rogue.key", "-out", "rogue.crt", "-days", "2", "-subj", "/CN=localhost",
                                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // An expired self-signed certificate: `openssl ca` is the one command of OpenSSL 3.0 that takes
    // explicit validity dates.
    runOpenssl(d, QStringList{"req"} + ecKey
                      + QStringList{"-keyout", "expired.key", "-out", "expired.csr", "-subj", "/CN=localhost"});
    QDir(d).mkpath(QStringLiteral("ca-db"));
    // openssl ca expects its database file to exist; opening it for writing creates it empty.
    QFile(d + "/ca-db/index.txt").open(QIODevice::WriteOnly);
    QFile config(d + QStringLiteral("/ca.cnf"));
    config.open(QIODevice::WriteOnly);
    config.write("[ca]\ndefault_ca=expired\n[expired]\ndir=.\ndatabase=ca-db/index.txt\nnew_certs_dir=ca-db\n"
                 "serial=ca-db/serial\ndefault_md=sha256\npolicy=anything\ncopy_extensions=none\n"
                 "x509_extensions=extensions\nunique_subject=no\n"
                 "[anything]\ncommonName=supplied\n"
                 "[extensions]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    config.close();
    QFile serial(d + "/ca-db/serial");
    serial.open(QIODevice::WriteOnly);
    serial.write("01\n");
    serial.close();
    runOpenssl(d, {"ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "expired.key", "-in", "expired.csr",
                   "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-out", "expired.crt", "-notext"});
    return readCertificates(d);
}
} // namespace

const TestCertificates &TestCertificates::instance()
{
    // Initialised once even if several threads arrive together. If makeCertificates throws,
    // nothing is stored and the next call tries again.
    static const TestCertificates certificates = makeCertificates();
    return certificates;
}

// Adds the CA to the default of the whole process, beside those already there. Configurations
// copied from the default earlier do not change, so call this before the client makes its
// connections.
void TestCertificates::trustTestCa()
{
    auto configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QSslCertificate::fromData(instance().caCertificate));
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// Lives on the server thread. Its public fields are read and written from both threads, so hold
// mutex around each access; server and the sockets need no lock because only the worker's thread
// uses them.
class ScriptedServerWorker : public QObject {
public:
    mutable QMutex mutex;
    QList<script::Script> scripts;
    QList<RecordedRequest> requests;
    int clientCloses = 0;
    int scriptsFinished = 0;
    qint64 bytesReceived = 0;
    int connectionsAccepted = 0;

    quint16 listen(ScriptedServer::Mode mode)
    {
        if (mode == ScriptedServer::Mode::Plain) {
            server = new QTcpServer(this);
            QObject::connect(server, &QTcpServer::pendingConnectionAvailable, this, [this] { acceptAll(); });
        } else {
            const auto &certs = TestCertificates::instance();
            const QByteArray &certificate = mode == ScriptedServer::Mode::Tls ? certs.serverCertificate
                : mode == ScriptedServer::Mode::ExpiredTls                   ? certs.expiredCertificate
                                                                             : certs.untrustedCertificate;
            // Must choose by the same rule as the certificate above, or key and certificate would
            // not belong together.
            const QByteArray &key = mode == ScriptedServer::Mode::Tls ? certs.serverKey
                : mode == ScriptedServer::Mode::ExpiredTls           ? certs.expiredKey
                                                                     : certs.untrustedKey;
            auto *ssl = new QSslServer(this);
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(QSslCertificate::fromData(certificate).value(0));
            configuration.setPrivateKey(QSslKey(key, QSsl::Ec));
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl->setSslConfiguration(configuration);
            QObject::connect(ssl, &QTcpServer::pendingConnectionAvailable, this, [this] { acceptAll(); });
            // A connection whose handshake fails never becomes pending: count it when it starts.
            QObject::connect(ssl, &QSslServer::startedEncryptionHandshake, this, [this] {
                QMutexLocker lock(&mutex);
                ++connectionsAccepted;
            });
            server = ssl;
        }
        // Port 0 lets the system pick a free one, so several servers can run at once.
        if (!server->listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("cannot listen");
        return server->serverPort();
    }

    void stop()
    {
        delete server;
        server = nullptr;
    }

private:
    struct Connection {
        QByteArray buffer;
        bool handled = false;
        bool closedByUs = false;
    };

    void acceptAll()
    {
        // One signal can stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            // TLS connections were counted when their handshake started; counting them here would
            // count them twice.
            if (!qobject_cast<QSslServer *>(server)) {
                QMutexLocker lock(&mutex);
                ++connectionsAccepted;
            }
            auto state = std::make_shared<Connection>();
            // A pending socket starts as a child of the server, which stop() deletes; under the
            // worker its lifetime no longer depends on the server.
            socket->setParent(this);
            QObject::connect(socket, &QIODevice::readyRead, this, [this, socket, state] { onData(socket, state); });
            QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, socket, state] {
                // The Close step sets this flag before disconnecting, so an end the script asked
                // for is not counted as the client's.
                if (!state->closedByUs) {
                    QMutexLocker lock(&mutex);
                    ++clientCloses;
                }
                socket->deleteLater();
            });
        }
    }

    void onData(QTcpSocket *socket, const std::shared_ptr<Connection> &state)
    {
        const QByteArray data = socket->readAll();
        {
            QMutexLocker lock(&mutex);
            bytesReceived += data.size();
        }
        state->buffer += data;
        // One request per connection: later bytes are counted in bytesReceived but not answered.
        if (state->handled)
            return;
        const qsizetype headEnd = state->buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        RecordedRequest request;
        const QList<QByteArray> lines = state->buffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            if (line.left(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        // The 4 is the length of the blank-line sequence. With a head of 60 bytes and a
        // Content-Length of 5, nothing is recorded until 69 bytes are in; until then each
        // readyRead parses the whole buffer again. Without the header the body counts as empty.
        if (state->buffer.size() < headEnd + 4 + length)
            return;
        request.body = state->buffer.mid(headEnd + 4, length);
        state->handled = true;

        script::Script steps;
        {
            // Recording and taking the script under one lock pairs the first complete request with
            // the first script. The lock ends before play(), whose Close step takes the same
            // non-recursive mutex and would otherwise deadlock.
            QMutexLocker lock(&mutex);
            requests.append(request);
            steps = scripts.isEmpty() ? script::Script{script::send(script::reply(599, "{\"error\":\"no script\"}")),
                                                       script::close()}
                                      : scripts.takeFirst();
        }
        play(QPointer<QTcpSocket>(socket), state, steps, 0);
    }

    // Runs steps from index at until a delay or a close. A Delay goes back to the event loop and
    // resumes at the next index: for send, delay, send, close the first call handles 0 and 1, and
    // the timer's call starts at 2. A script that ends without Close leaves the connection open
    // and does not count as finished.
    void play(QPointer<QTcpSocket> socket, std::shared_ptr<Connection> state, script::Script steps, qsizetype at)
    {
        for (; at < steps.size(); ++at) {
            // The client may have gone during a delay; the QPointer is null once the socket is
            // deleted.
            if (!socket || socket->state() != QAbstractSocket::ConnectedState)
                return;
            const script::Step &step = steps.at(at);
            switch (step.kind) {
            case script::Step::Send:
                socket->write(step.bytes);
                socket->flush();
                break;
            case script::Step::Delay:
                QTimer::singleShot(step.milliseconds, this,
                                   [this, socket, state, steps, at] { play(socket, state, steps, at + 1); });
                return;
            case script::Step::Close: {
                QMutexLocker lock(&mutex);
                ++scriptsFinished;
                state->closedByUs = true;
                // Bytes already written still go out before the connection closes. The
                // disconnected handler may run inside this call with the mutex held; it takes no
                // lock because closedByUs is already true.
                socket->disconnectFromHost();
                return;
            }
            }
        }
    }

    QTcpServer *server = nullptr;
};

ScriptedServer::ScriptedServer(Mode mode)
    : m_mode(mode)
{
    if (mode != Mode::Plain)
        TestCertificates::instance(); // made on this thread, before the worker needs them
    m_worker = new ScriptedServerWorker;
    // An object with a parent cannot change threads, so the worker has none and the destructor
    // must delete it.
    m_worker->moveToThread(&m_thread);
    m_thread.start();
    // Waits until listen() has run on the worker's thread, so m_port is set when the constructor
    // returns and url() can read it without a lock.
    QMetaObject::invokeMethod(m_worker, [this] { m_port = m_worker->listen(m_mode); }, Qt::BlockingQueuedConnection);
}

ScriptedServer::~ScriptedServer()
{
    // The server and its sockets must be deleted on the thread they live on. The blocking call
    // needs that thread's event loop, so quit() can only come afterwards.
    QMetaObject::invokeMethod(
        m_worker,
        [this] {
            m_worker->stop();
            delete m_worker;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

// Scripts are used up in the order requests are completed, not by connection: one that never sends
// a full request takes none.
void ScriptedServer::enqueue(script::Script steps)
{
    QMutexLocker lock(&m_worker->mutex);
    m_worker->scripts.append(std::move(steps));
}

QUrl ScriptedServer::url(const QString &path) const
{
    const QString scheme = m_mode == Mode::Plain ? QStringLiteral("http") : QStringLiteral("https");
    const QString host = QStringLiteral("127.0.0.1");
    // path goes in last, so a sequence such as %20 in it is not taken for a place marker. It must
    // bring its own leading slash.
    return QUrl(QStringLiteral("%1://%2:%3%4").arg(scheme, host).arg(m_port).arg(path));
}

QList<RecordedRequest> ScriptedServer::requests() const
{
    QMutexLocker lock(&m_worker->mutex);
    return m_worker->requests;
}

int ScriptedServer::requestCount() const
{
    QMutexLocker lock(&m_worker->mutex);
    return int(m_worker->requests.size());
}

// Counts decrypted bytes, heads and unfinished requests included. After a failed TLS handshake it
// stays at 0 while connectionsAccepted has gone up.
qint64 ScriptedServer::bytesReceived() const
{
    QMutexLocker lock(&m_worker->mutex);
    return m_worker->bytesReceived;
}

int ScriptedServer::connectionsAccepted() const
{
    QMutexLocker lock(&m_worker->mutex);
    return m_worker->connectionsAccepted;
}

int ScriptedServer::clientCloses() const
{
    QMutexLocker lock(&m_worker->mutex);
    return m_worker->clientCloses;
}

// Counts scripts that reached their Close step; one the client cuts short adds to clientCloses
// instead.
int ScriptedServer::scriptsFinished() const
{
    QMutexLocker lock(&m_worker->mutex);
    return m_worker->scriptsFinished;
}
