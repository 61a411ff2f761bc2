#include "chat_screen_state.h"
#include "connect_form.h"
#include "server_connection.h"
#include "http_client.h"
#include "ollama_api.h"
#include "scripted_server.h"
#include "test_platform.h"
#include "wait.h"

#include <QFile>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace script;
using Outcome = ConnectForm::Outcome;

namespace {
const QByteArray release = R"({"version":"1.2.3","build":12,"url":"/r.zip","sha256":"00","size":1})";

QByteArray digestOf(const QByteArray &pem)
{
    return QSslCertificate::fromData(pem).value(0).digest(QCryptographicHash::Sha256);
}

struct Fetched {
    int status = 0;
    QString failure; // "<kind>: <message>"
};

QCoro::Task<Fetched> fetchAsync(QUrl url, std::optional<CertificatePin> pin)
{
    Fetched result;
    try {
        HttpClient client(pin);
        HttpRequest request;
        request.method = QByteArrayLiteral("GET");
        request.url = url;
        request.headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer secret")});
        const auto response = co_await client.send(request);
        co_await response->readAll();
        result.status = response->status();
    } catch (const PinnedCertificateMismatch &failure) {
        result.failure = QStringLiteral("PinnedCertificateMismatch: ") + failure.message();
    } catch (const UntrustedCertificate &failure) {
        result.failure = QStringLiteral("UntrustedCertificate: ") + failure.message();
    } catch (const HttpException &failure) {
        result.failure = QStringLiteral("HttpException: ") + failure.message();
    }
    co_return result;
}

// One GET through the HTTP layer with the given pin.
Fetched fetch(const QUrl &url, std::optional<CertificatePin> pin)
{
    return waitOrThrow(fetchAsync(url, std::move(pin)));
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class ConnectTest : public QObject {
    Q_OBJECT

    TestPlatform *platform = nullptr;
    std::unique_ptr<QTemporaryDir> dir;
    QString configPath;

    StoredToken storedEntry() const { return StoredToken::fromEntry(platform->keychainToken.value_or(QString())); }

    std::unique_ptr<ServerConnection> connection(const QProcessEnvironment &environment = {})
    {
        auto made = std::make_unique<ServerConnection>(environment, configPath);
        waitOrThrow(made->load());
        return made;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        platform = &TestPlatform::install();
        platform->limits.updateCheck = std::chrono::milliseconds(3000);
        TestCertificates::trustTestCa();
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        configPath = dir->filePath(QStringLiteral("Velmor/config.json"));
        platform->keychainToken.reset();
        platform->earlierKeychainToken.reset();
        platform->keychainFailure.reset();
        platform->keychainReads = 0;
    }

    // A self-signed certificate is accepted for exactly the host and port it was pinned for.
    void pinnedSelfSignedCertificateIsAccepted()
    {
        ScriptedServer server(ScriptedServer::Mode::UntrustedTls);
        server.enqueue({send(reply(200, "ok")), close()});
        const auto pin = CertificatePin::forUrl(server.url(), digestOf(TestCertificates::instance().untrustedCertificate));
        const Fetched fetched = fetch(server.url(), pin);
        QCOMPARE(fetched.failure, QString());
        QCOMPARE(fetched.status, 200);
        QCOMPARE(server.requestCount(), 1);
    }

    // Another certificate where a pin stands is refused in the handshake: the server never gets
    // a byte of the request, so the token never reaches it. That holds for a certificate the
    // system trusts too, and for a pinned one that has expired.
    void otherCertificateIsRefusedBeforeTheRequest_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("pinned");
        QTest::addColumn<QByteArray>("shown");
        QTest::addColumn<bool>("handshakePinning"); // off: as on Schannel, only the check on encrypted() holds
        const auto &certs = TestCertificates::instance();
        for (const bool inHandshake : {true, false}) {
            const char *where = inHandshake ? "" : ", encrypted() check only";
            QTest::addRow("self-signed, other pin%s", where)
                << int(ScriptedServer::Mode::UntrustedTls) << digestOf(certs.serverCertificate)
                << digestOf(certs.untrustedCertificate) << inHandshake;
            QTest::addRow("trusted by the system, other pin%s", where)
                << int(ScriptedServer::Mode::Tls) << digestOf(certs.untrustedCertificate)
                << digestOf(certs.serverCertificate) << inHandshake;
            QTest::addRow("pinned but expired%s", where) << int(ScriptedServer::Mode::ExpiredTls)
                                                         << digestOf(certs.expiredCertificate)
                                                         << digestOf(certs.expiredCertificate) << inHandshake;
        }
    }
    void otherCertificateIsRefusedBeforeTheRequest()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, pinned);
        QFETCH(QByteArray, shown);
        QFETCH(bool, handshakePinning);
        HttpClient::setHandshakePinning(handshakePinning);
        const auto restore = qScopeGuard([] { HttpClient::setHandshakePinning(true); });
        ScriptedServer server{ScriptedServer::Mode(mode)};
        server.enqueue({send(reply(200, "never")), close()});
        const Fetched fetched = fetch(server.url(), CertificatePin::forUrl(server.url(), pinned));
        QVERIFY2(fetched.failure.startsWith(QStringLiteral("PinnedCertificateMismatch: ")), qPrintable(fetched.failure));
        QVERIFY2(fetched.failure.contains(formatFingerprint(pinned)), qPrintable(fetched.failure));
        QVERIFY2(fetched.failure.contains(formatFingerprint(shown)), qPrintable(fetched.failure));
        QVERIFY2(fetched.failure.contains(QStringLiteral("127.0.0.1:%1").arg(server.port())), qPrintable(fetched.failure));
        QVERIFY(server.connectionsAccepted() >= 1); // it did connect...
        QCOMPARE(server.bytesReceived(), 0);          // ...but sent nothing
        QCOMPARE(server.requestCount(), 0);
    }

    // Every request speaks HTTP/1.1, even to a server that offers HTTP/2: Qt 6.4's HTTP/2 can write
    // a request before the pin is checked.
    void http2IsNeverNegotiated()
    {
        const auto &certs = TestCertificates::instance();
        QSslServer server;
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate::fromData(certs.serverCertificate).value(0));
        configuration.setPrivateKey(QSslKey(certs.serverKey, QSsl::Ec));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        configuration.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
        server.setSslConfiguration(configuration);
        QByteArray negotiated = "none yet";
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
            auto *socket = qobject_cast<QSslSocket *>(server.nextPendingConnection());
            QObject::connect(socket, &QSslSocket::readyRead, socket, [&negotiated, socket] {
                negotiated = socket->sslConfiguration().nextNegotiatedProtocol();
                socket->readAll();
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                socket->disconnectFromHost();
            });
        });
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const Fetched fetched = fetch(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(server.serverPort())), std::nullopt);
        QCOMPARE(fetched.failure, QString());
        QCOMPARE(fetched.status, 200);
        QVERIFY2(negotiated != QSslConfiguration::ALPNProtocolHTTP2, negotiated.constData());
    }

    // A pin is for one host and port: the same certificate elsewhere is judged by the system's
    // trust, and so is the target of a redirect to another origin.
    void pinsNeverWidenTrust()
    {
        const QByteArray selfSigned = digestOf(TestCertificates::instance().untrustedCertificate);
        ScriptedServer pinned(ScriptedServer::Mode::UntrustedTls);
        ScriptedServer samePortElsewhere(ScriptedServer::Mode::UntrustedTls);
        ScriptedServer trusted(ScriptedServer::Mode::Tls);
        const auto pin = CertificatePin::forUrl(pinned.url(), selfSigned);

        samePortElsewhere.enqueue({send(reply(200, "never")), close()});
        Fetched fetched = fetch(samePortElsewhere.url(), pin);
        QVERIFY2(fetched.failure.startsWith(QStringLiteral("UntrustedCertificate: ")), qPrintable(fetched.failure));
        QCOMPARE(samePortElsewhere.requestCount(), 0);

        // pinned origin -> another origin with a certificate the system trusts: followed.
        pinned.enqueue({send(reply(302, "", {{"Location", trusted.url(QStringLiteral("/there")).toEncoded()}})), close()});
        trusted.enqueue({send(reply(200, "ok")), close()});
        fetched = fetch(pinned.url(), pin);
        QCOMPARE(fetched.failure, QString());
        QCOMPARE(fetched.status, 200);
        QCOMPARE(trusted.requests().constLast().path, QByteArray("/there"));
        QVERIFY(!trusted.requests().constLast().hasHeader("Authorization"));

        // pinned origin -> another origin with the pinned certificate: the pin does not follow.
        pinned.enqueue({send(reply(302, "", {{"Location", samePortElsewhere.url().toEncoded()}})), close()});
        fetched = fetch(pinned.url(), pin);
        QVERIFY2(fetched.failure.startsWith(QStringLiteral("UntrustedCertificate: ")), qPrintable(fetched.failure));
        QCOMPARE(samePortElsewhere.requestCount(), 0);
    }

    // Both fields are checked by the settings rules before anything is sent.
    void validation_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("message");
        const QString token = QString::fromLatin1(testToken);
        QTest::newRow("no url") << "" << token << "Enter your server's URL.";
        QTest::newRow("not absolute") << "vps.example.com" << token << "The server URL must be an absolute https URL.";
        QTest::newRow("plain http to a remote host")
            << "http://vps.example.com" << token << "The server URL must use https: plain http is allowed only to this computer.";
        QTest::newRow("no token") << "https://127.0.0.1:1" << "" << "Enter the API token.";
        QTest::newRow("upper-case token") << "https://127.0.0.1:1" << token.toUpper()
                                          << "The API token must be 48 lower-case hexadecimal characters.";
        QTest::newRow("short token") << "https://127.0.0.1:1" << token.left(40)
                                     << "The API token must be 48 lower-case hexadecimal characters.";
    }
    void validation()
    {
        QFETCH(QString, url);
        QFETCH(QString, token);
        QFETCH(QString, message);
        auto saved = connection();
        ConnectForm form(saved.get(), false);
        form.urlController()->setText(url);
        form.tokenController()->setText(token);
        QCOMPARE(waitOrThrow(form._testConnection()), Outcome::invalid);
        QCOMPARE(form.message(), message);
        QVERIFY(form.messageIsError());
        QCOMPARE(waitOrThrow(form._connect()), Outcome::invalid);
        QVERIFY(!QFile::exists(configPath));
        QVERIFY(!platform->keychainToken);
    }

    // Each answer a server can give to "Test connection", said plainly.
    void testConnectionOutcomes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("message");
        const int tls = int(ScriptedServer::Mode::Tls);
        QTest::newRow("a release") << tls << reply(200, release) << int(Outcome::connected) << "Connected to your Velmor gateway.";
        QTest::newRow("no release yet") << tls << reply(404, R"({"error":"No release is available."})")
                                        << int(Outcome::connected) << "Connected to your Velmor gateway.";
        QTest::newRow("token refused") << tls << reply(401, R"({"error":"Missing or wrong API token."})")
                                       << int(Outcome::refused) << "The server refused the token (401).";
        QTest::newRow("a web page") << tls << reply(200, "<html>hello</html>", {{"Content-Type", "text/html"}})
                                    << int(Outcome::notGateway)
                                    << "This server is not a Velmor gateway (it answered with status 200).";
        QTest::newRow("a bare 404") << tls << reply(404, "Not Found") << int(Outcome::notGateway)
                                    << "This server is not a Velmor gateway (it answered with status 404).";
        QTest::newRow("self-signed") << int(ScriptedServer::Mode::UntrustedTls) << reply(200, release)
                                     << int(Outcome::untrusted) << "The certificate of 127.0.0.1:%1 is not trusted.";
        QTest::newRow("closed without an answer") << tls << QByteArray() << int(Outcome::unreachable)
                                         << "The server is unreachable: ";
    }
    void testConnectionOutcomes()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, answer);
        QFETCH(int, outcome);
        QFETCH(QString, message);
        ScriptedServer server{ScriptedServer::Mode(mode)};
        server.enqueue({send(answer), close()});
        if (answer.isEmpty())
            server.enqueue({close()}); // Qt sends a GET once more when the first attempt got nothing
        auto saved = connection();
        ConnectForm form(saved.get(), false);
        form.urlController()->setText(server.url(QStringLiteral("/gw/")).toString());
        form.tokenController()->setText(QString::fromLatin1(testToken));
        QCOMPARE(int(waitOrThrow(form._testConnection())), outcome);
        QVERIFY2(form.message().startsWith(message.contains(u'%') ? message.arg(server.port()) : message),
                 qPrintable(form.message()));
        QCOMPARE(form.messageIsError(), outcome != int(Outcome::connected));
        QVERIFY(!form.busy());
        if (outcome != int(Outcome::untrusted) && outcome != int(Outcome::unreachable)) {
            // One authorised, read-only request.
            QCOMPARE(server.requestCount(), 1);
            const RecordedRequest request = server.requests().constFirst();
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.path, QByteArray("/gw/api/update?platform=windows"));
            QCOMPARE(request.header("Authorization"), "Bearer " + QByteArray(testToken));
        }
        // Testing saves nothing.
        QVERIFY(!QFile::exists(configPath));
        QVERIFY(!platform->keychainToken);
    }

    void unreachableServerSaysWhatQtSaw()
    {
        quint16 port;
        {
            ScriptedServer gone(ScriptedServer::Mode::Tls);
            port = gone.port();
        }
        auto saved = connection();
        ConnectForm form(saved.get(), false);
        form.urlController()->setText(QStringLiteral("https://127.0.0.1:%1").arg(port));
        form.tokenController()->setText(QString::fromLatin1(testToken));
        QCOMPARE(waitOrThrow(form._testConnection()), Outcome::unreachable);
        QVERIFY2(form.message().startsWith(QStringLiteral("The server is unreachable: Connection refused")),
                 qPrintable(form.message()));
    }

    // A self-signed server: the test shows host and fingerprint, "Trust this certificate" pins
    // it, and Connect stores the pin with the URL (never the token) in config.json.
    void trustingASelfSignedCertificate()
    {
        ScriptedServer server(ScriptedServer::Mode::UntrustedTls);
        auto saved = connection();
        ConnectForm form(saved.get(), false);
        form.urlController()->setText(server.url().toString());
        form.tokenController()->setText(QString::fromLatin1(testToken));
        QCOMPARE(waitOrThrow(form._testConnection()), Outcome::untrusted);
        const QByteArray digest = digestOf(TestCertificates::instance().untrustedCertificate);
        QVERIFY(form.certificateOffered());
        QCOMPARE(form.certificateHost(), QStringLiteral("127.0.0.1:%1").arg(server.port()));
        QCOMPARE(form.certificateFingerprint(), formatFingerprint(digest));
        QCOMPARE(server.bytesReceived(), 0);

        server.enqueue({send(reply(200, release)), close()});
        QCOMPARE(waitOrThrow(form._trustCertificate()), Outcome::connected);
        QVERIFY(!form.certificateOffered());
        server.enqueue({send(reply(200, release)), close()});
        QCOMPARE(waitOrThrow(form._connect()), Outcome::connected);

        const QByteArray file = readAll(configPath);
        QVERIFY2(!file.contains(testToken), file.constData());
        QCOMPARE(storedEntry().token, QString::fromLatin1(testToken));
        QCOMPARE(storedEntry().origin, QStringLiteral("https://127.0.0.1:%1").arg(server.port()));
        QCOMPARE(form.tokenController()->text(), QString()); // never shown again

        // After a restart the pin comes back with the URL and is used.
        auto restarted = connection();
        QVERIFY2(restarted->settings().isValid(), qPrintable(restarted->settings().problem));
        QCOMPARE(restarted->settings().certificateSha256, digest);
        QCOMPARE(restarted->settings().tokenSource, Settings::Source::credentialStore);
        QCOMPARE(restarted->settings().pin()->port, int(server.port()));
    }

    // Where the connection goes: remembered (file + store), remembered without a store (token
    // for this run only, and the form says so), or this run only (nothing written). Forget
    // removes both, and the environment still wins over everything.
    void savingAndForgetting()
    {
        ScriptedServer server(ScriptedServer::Mode::Tls);
        const QString url = server.url().toString();
        const QString token = QString::fromLatin1(testToken);
        // The note Connect gave, or nothing when it did not connect.
        auto connect = [&](ServerConnection *saved, bool remember) -> std::optional<QString> {
            server.enqueue({send(reply(200, release)), close()});
            ConnectForm form(saved, false);
            QSignalSpy connected(&form, &ConnectForm::connected);
            form.urlController()->setText(url);
            form.tokenController()->setText(token);
            form.setRemember(remember);
            if (waitOrThrow(form._connect()) != Outcome::connected || connected.size() != 1)
                return std::nullopt;
            return connected.constFirst().constFirst().toString();
        };

        auto saved = connection();
        QCOMPARE(connect(saved.get(), false).value_or(QStringLiteral("failed")), QString());
        QCOMPARE(saved->settings().urlSource, Settings::Source::runOnly);
        QCOMPARE(saved->settings().tokenSource, Settings::Source::runOnly);
        QVERIFY(!QFile::exists(configPath));
        QVERIFY(!platform->keychainToken);
        QVERIFY(!connection()->settings().isValid()); // nothing survives a restart

        // No store: the whole connection is kept for this run; config.json is not written, so it
        // never names a server whose token is not saved.
        platform->keychainFailure = CredentialStoreUnavailable::Kind::noStore;
        const QString note = connect(saved.get(), true).value_or(QStringLiteral("failed"));
        QCOMPARE(note, QStringLiteral("No credential store answered. The connection is kept for this run only."));
        QCOMPARE(saved->settings().urlSource, Settings::Source::runOnly);
        QCOMPARE(saved->settings().tokenSource, Settings::Source::runOnly);
        QVERIFY(!QFile::exists(configPath));
        {
            auto restarted = connection();
            QVERIFY(restarted->storeUnavailable());
            ConnectForm form(restarted.get(), false);
            QVERIFY2(form.notes().contains(QStringLiteral("No credential store answered.")), qPrintable(form.notes()));
            QCOMPARE(form.urlController()->text(), QString());
        }

        platform->keychainFailure.reset();
        QCOMPARE(connect(saved.get(), true).value_or(QStringLiteral("failed")), QString());
        QCOMPARE(saved->settings().tokenSource, Settings::Source::credentialStore);
        QCOMPARE(connection()->settings().tokenSource, Settings::Source::credentialStore);

        // The environment wins over what was saved, and the form says so; the saved token is for
        // the saved server only.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("VELMOR_SERVER_URL"), QStringLiteral("https://env.example"));
        auto withEnvironment = connection(environment);
        QCOMPARE(withEnvironment->settings().serverBaseUrl, QStringLiteral("https://env.example"));
        QCOMPARE(withEnvironment->settings().tokenSource, Settings::Source::none);
        QVERIFY(ConnectForm(withEnvironment.get(), true).notes().contains(QStringLiteral("VELMOR_SERVER_URL")));

        ConnectForm dialog(saved.get(), true);
        QVERIFY(dialog.canForget());
        waitOrThrow(dialog._forget());
        QVERIFY(!dialog.attached());
        QVERIFY(!platform->keychainToken);
        QVERIFY(!saved->settings().isValid());
        QVERIFY(!connection()->settings().isValid());
        QVERIFY(!readAll(configPath).contains("serverBaseUrl"));
    }

    // Windows kept an earlier Velmor's token under a credential name other programs share. Found
    // there, it is moved to Velmor's own name and used only when it is exactly Velmor's record;
    // anything else there is another program's: never read as a token, moved or removed.
    void earlierEntryIsMovedOnlyWhenItIsVelmors_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("velmors");
        const QString token = QString::fromLatin1(testToken);
        QTest::newRow("Velmor's record") << StoredToken{token, QStringLiteral("https://vps.example.com:8443")}.toEntry() << true;
        QTest::newRow("another program's secret") << QStringLiteral("hunter2") << false;
        QTest::newRow("a look-alike")
            << QStringLiteral("{\"token\":\"%1\",\"origin\":\"https://vps.example.com:8443\"}").arg(token) << false;
    }
    void earlierEntryIsMovedOnlyWhenItIsVelmors()
    {
        QFETCH(QString, entry);
        QFETCH(bool, velmors);
        Settings::writeConnection(configPath, QStringLiteral("https://vps.example.com:8443/"), {});
        platform->earlierKeychainToken = entry;
        auto saved = connection();
        if (velmors) {
            QCOMPARE(platform->keychainToken, entry);
            QCOMPARE(platform->earlierKeychainToken, std::nullopt);
            QCOMPARE(saved->settings().apiToken, QString::fromLatin1(testToken));
            QCOMPARE(saved->settings().tokenSource, Settings::Source::credentialStore);
        } else {
            QCOMPARE(platform->keychainToken, std::nullopt);
            QCOMPARE(platform->earlierKeychainToken, entry);
            QCOMPARE(saved->settings().tokenSource, Settings::Source::none);
            QCOMPARE(waitOrThrow(saved->forget()), QString());
            QCOMPARE(platform->earlierKeychainToken, entry);
        }
    }

    // An empty token field keeps the saved token, but only for the server it was saved for.
    void savedTokenGoesOnlyToItsServer()
    {
        ScriptedServer server(ScriptedServer::Mode::Tls);
        ScriptedServer other(ScriptedServer::Mode::Tls);
        Settings::writeConnection(configPath, server.url().toString(), {});
        platform->keychainToken = StoredToken{QString::fromLatin1(testToken), originOf(server.url())}.toEntry();
        auto saved = connection();
        QVERIFY(saved->settings().isValid());

        ConnectForm form(saved.get(), true);
        QVERIFY(form.tokenHint().contains(QStringLiteral("saved on this computer")));
        QCOMPARE(form.tokenController()->text(), QString());
        server.enqueue({send(reply(200, release)), close()});
        QCOMPARE(waitOrThrow(form._testConnection()), Outcome::connected);
        QCOMPARE(server.requests().constFirst().header("Authorization"), "Bearer " + QByteArray(testToken));

        form.urlController()->setText(other.url().toString());
        QCOMPARE(waitOrThrow(form._testConnection()), Outcome::invalid);
        QCOMPARE(form.message(), QStringLiteral("Enter the API token."));
        QCOMPARE(other.requestCount(), 0);
    }

    // The token goes to the server it was saved for and to no other, whatever config.json or the
    // environment names, and config.json names a server only once its token is in the store.
    // The path that sent one server's token to another: A saved, the keyring locked, B entered and
    // remembered, the keyring unlocked again.
    void savedTokenIsBoundToItsOrigin()
    {
        ScriptedServer a(ScriptedServer::Mode::Tls);
        ScriptedServer b(ScriptedServer::Mode::Tls);
        const QString tokenA = QString::fromLatin1(testToken);
        const QString tokenB = QStringLiteral("b") + tokenA.mid(1);
        // The note Connect gave, or "failed".
        auto connectTo = [&](ServerConnection *saved, ScriptedServer &server, const QString &token) -> QString {
            server.enqueue({send(reply(200, release)), close()});
            ConnectForm form(saved, false);
            QSignalSpy connected(&form, &ConnectForm::connected);
            form.urlController()->setText(server.url().toString());
            form.tokenController()->setText(token);
            if (waitOrThrow(form._connect()) != Outcome::connected || connected.size() != 1)
                return QStringLiteral("failed");
            return connected.value(0).value(0).toString();
        };

        QCOMPARE(connectTo(connection().get(), a, tokenA), QString());
        platform->keychainFailure = CredentialStoreUnavailable::Kind::locked;
        {
            auto locked = connection();
            QCOMPARE(locked->settings().tokenSource, Settings::Source::none);
            ConnectForm form(locked.get(), false);
            QVERIFY2(form.notes().startsWith(QStringLiteral("The credential store is locked.")), qPrintable(form.notes()));
            QCOMPARE(connectTo(locked.get(), b, tokenB),
                     QStringLiteral("The credential store is locked. The connection is kept for this run only."));
            QCOMPARE(locked->settings().serverBaseUrl, b.url().toString());
            QCOMPARE(locked->settings().apiToken, tokenB);
        }
        QVERIFY(readAll(configPath).contains(a.url().toString().toUtf8()));
        QVERIFY(!readAll(configPath).contains(b.url().toString().toUtf8()));

        platform->keychainFailure.reset();
        auto unlocked = connection();
        QCOMPARE(unlocked->settings().serverBaseUrl, a.url().toString());
        QCOMPARE(unlocked->settings().apiToken, tokenA);

        // config.json naming B (as an earlier version left it) with A's token in the store: the
        // token is not used, and the form asks for B's.
        Settings::writeConnection(configPath, b.url().toString(), {});
        auto mixed = connection();
        QCOMPARE(mixed->settings().tokenSource, Settings::Source::none);
        QVERIFY(mixed->settings().storedTokenElsewhere);
        QVERIFY2(mixed->settings().problem.startsWith(QStringLiteral("The API token saved on this computer is not for this server.")),
                 qPrintable(mixed->settings().problem));
        ConnectForm form(mixed.get(), false);
        QCOMPARE(form.tokenHint(), QStringLiteral("The saved token is not for this server; enter this server's token"));
        QCOMPARE(waitOrThrow(form._testConnection()), Outcome::invalid);
        QCOMPARE(form.message(), QStringLiteral("Enter the API token."));
        QCOMPARE(b.requestCount(), 1); // only the one made with B's own token

        // The same port on another host, or another port on the same host, is another server.
        for (const QString &elsewhere : {QStringLiteral("https://localhost:%1/").arg(a.port()),
                                         QStringLiteral("https://127.0.0.1:%1/").arg(a.port() + 1),
                                         QStringLiteral("http://127.0.0.1:%1/").arg(a.port())}) {
            Settings::writeConnection(configPath, elsewhere, {});
            QCOMPARE(connection()->settings().tokenSource, Settings::Source::none);
        }
        // Another path on the same origin is the same server.
        Settings::writeConnection(configPath, a.url(QStringLiteral("/gw/")).toString(), {});
        QCOMPARE(connection()->settings().apiToken, tokenA);
    }

    // The environment: its URL gets a stored token only when that token was saved for it; its
    // token is used as given.
    void environmentAndTheStoredToken_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<int>("tokenSource");
        using S = Settings::Source;
        QTest::newRow("url of another server") << "https://env.example" << false << int(S::none);
        QTest::newRow("url of the saved server, another path") << "https://vps.example.com:8443/gw" << false << int(S::credentialStore);
        QTest::newRow("url of another server, token given") << "https://env.example" << true << int(S::environment);
    }
    void environmentAndTheStoredToken()
    {
        QFETCH(QString, url);
        QFETCH(bool, withToken);
        QFETCH(int, tokenSource);
        platform->keychainToken = StoredToken{QString::fromLatin1(testToken), QStringLiteral("https://vps.example.com:8443")}.toEntry();
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("VELMOR_SERVER_URL"), url);
        const QString given = QStringLiteral("e") + QString::fromLatin1(testToken).mid(1);
        if (withToken)
            environment.insert(QStringLiteral("VELMOR_API_TOKEN"), given);
        const auto settings = connection(environment)->settings();
        QCOMPARE(int(settings.tokenSource), tokenSource);
        QCOMPARE(settings.isValid(), tokenSource != int(Settings::Source::none));
        if (tokenSource == int(Settings::Source::none))
            QVERIFY(settings.apiToken.isEmpty());
        if (withToken)
            QCOMPARE(settings.apiToken, given);
    }

    // A token saved by an earlier version carries no server: it is sent nowhere, the form asks
    // for this server's token, and saving replaces the entry with a bound one.
    void entryWithoutOriginIsNeverSent()
    {
        ScriptedServer server(ScriptedServer::Mode::Tls);
        Settings::writeConnection(configPath, server.url().toString(), {});
        platform->keychainToken = QString::fromLatin1(testToken);
        auto saved = connection();
        QCOMPARE(saved->settings().tokenSource, Settings::Source::none);
        QVERIFY(saved->settings().storedTokenElsewhere);
        ConnectForm form(saved.get(), false);
        QCOMPARE(waitOrThrow(form._testConnection()), Outcome::invalid);
        QCOMPARE(server.requestCount(), 0);

        server.enqueue({send(reply(200, release)), close()});
        form.tokenController()->setText(QString::fromLatin1(testToken));
        QCOMPARE(waitOrThrow(form._connect()), Outcome::connected);
        QCOMPARE(storedEntry().origin, originOf(server.url()));
        QCOMPARE(connection()->settings().tokenSource, Settings::Source::credentialStore);
    }

    // Each way the credential store can fail is said as such, wherever it happens: reading at
    // start, saving, forgetting. Nothing fails silently, and nothing is reported as done that was not.
    void credentialStoreOutcomes_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("said");
        QTest::addColumn<bool>("forgetSaysIt"); // with no store at all, none was read, and none can be removed
        using K = CredentialStoreUnavailable::Kind;
        QTest::newRow("locked") << int(K::locked) << "The credential store is locked." << true;
        QTest::newRow("access denied") << int(K::accessDenied) << "The credential store refused access." << true;
        QTest::newRow("no store") << int(K::noStore) << "No credential store answered." << false;
        QTest::newRow("another failure") << int(K::failed) << "The credential store failed (test)." << true;
    }
    void credentialStoreOutcomes()
    {
        QFETCH(int, kind);
        QFETCH(QString, said);
        QFETCH(bool, forgetSaysIt);
        ScriptedServer server(ScriptedServer::Mode::Tls);
        const QString entry = StoredToken{QString::fromLatin1(testToken), originOf(server.url())}.toEntry();
        Settings::writeConnection(configPath, server.url().toString(), {});
        platform->keychainToken = entry;
        platform->keychainFailure = CredentialStoreUnavailable::Kind(kind);

        // Reading: not "no token saved", but why none could be read.
        auto saved = connection();
        QCOMPARE(saved->storeProblem(), said);
        QVERIFY(!saved->settings().isValid());
        ConnectForm form(saved.get(), true);
        QVERIFY2(form.notes().contains(said), qPrintable(form.notes()));

        // Saving: said, the connection kept for this run, config.json unchanged.
        const QByteArray fileBefore = readAll(configPath);
        const QString other = QStringLiteral("https://localhost:%1").arg(server.port());
        server.enqueue({send(reply(200, release)), close()});
        form.urlController()->setText(other);
        form.tokenController()->setText(QString::fromLatin1(testToken));
        QCOMPARE(waitOrThrow(form._connect()), Outcome::connected);
        QCOMPARE(form.message(), said + QStringLiteral(" The connection is kept for this run only."));
        QVERIFY(form.messageIsError());
        QCOMPARE(readAll(configPath), fileBefore);
        QCOMPARE(saved->settings().urlSource, Settings::Source::runOnly);

        // Forgetting: what could not be removed is said, and the dialog stays open to say it.
        ConnectForm dialog(saved.get(), true);
        waitOrThrow(dialog._forget());
        QVERIFY(!readAll(configPath).contains("serverBaseUrl"));
        if (!forgetSaysIt) {
            QVERIFY(!dialog.attached());
            return;
        }
        QVERIFY(dialog.attached());
        QCOMPARE(dialog.message(),
                 said + QStringLiteral(" The saved token could not be removed; the rest of the connection is forgotten."));
        QVERIFY(dialog.messageIsError());
        QCOMPARE(platform->keychainToken, entry);
        QVERIFY(!readAll(configPath).contains("serverBaseUrl"));
        QVERIFY(!saved->settings().isValid());

        // Answering again, the store gives the token up.
        platform->keychainFailure.reset();
        waitOrThrow(dialog._forget());
        QVERIFY(!dialog.attached());
        QVERIFY(!platform->keychainToken);
    }

    // The chat screen offers the form while no usable settings exist, asks the store at start,
    // and takes the connection the moment it is saved.
    void chatScreenTakesTheConnection()
    {
        qunsetenv("VELMOR_SERVER_URL");
        qunsetenv("VELMOR_API_TOKEN");
        QFile::remove(Settings::configFilePath());
        ScriptedServer server(ScriptedServer::Mode::Tls);
        {
            ChatScreenState state;
            QCOMPARE(platform->keychainReads, 1);
            QVERIFY(state.connectForm());
            QVERIFY(!state.hasError()); // with nothing set, the form explains: no error line
            server.enqueue({send(reply(200, release)), close()});
            state.connectForm()->urlController()->setText(server.url().toString());
            state.connectForm()->tokenController()->setText(QString::fromLatin1(testToken));
            QCOMPARE(waitOrThrow(state.connectForm()->_connect()), Outcome::connected);
            QVERIFY(!state.connectForm());
            QVERIFY(state.settings().isValid());
            QCOMPARE(state._api()->baseUri, server.url());
        }
        {
            ChatScreenState restarted;
            QVERIFY(!restarted.connectForm());
            QCOMPARE(restarted.settings().tokenSource, Settings::Source::credentialStore);
        }
        // With the token in the environment the store is never asked.
        platform->keychainReads = 0;
        qputenv("VELMOR_API_TOKEN", testToken);
        ChatScreenState fromEnvironment;
        QCOMPARE(platform->keychainReads, 0);
        qunsetenv("VELMOR_API_TOKEN");
        QFile::remove(Settings::configFilePath());
    }
};

QTEST_GUILESS_MAIN(ConnectTest)
#include "connect_test.moc"
