#include "http_client.h"
#include "scripted_server.h"
#include "wait.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTest>

// The HTTP client through Windows' own TLS (Schannel) against a TLS server on the build machine
// (tests/windows/tls_server.py, OpenSSL), which scripts/windows/test.sh starts: a certificate
// from a trusted CA, a self-signed one refused with its fingerprint, the same accepted by a pin
// (its chunked body read whole), and a pin that another certificate does not match.
namespace {
struct Outcome {
    int status = 0;
    QByteArray body;
    QString failure; // "<kind>" of the exception, empty when none
    QString message; // its text, which names the certificate's faults, for the report
    QByteArray sha256; // of an untrusted certificate
    bool pinnable = false;
};

QCoro::Task<Outcome> fetch(QUrl url, std::optional<CertificatePin> pin)
{
    Outcome outcome;
    try {
        HttpClient client(pin);
        HttpRequest request;
        request.method = QByteArrayLiteral("GET");
        request.url = url;
        const auto response = co_await client.send(request, QDeadlineTimer(20000));
        outcome.status = response->status();
        while (const auto piece = co_await response->readChunk(QDeadlineTimer(20000)))
            outcome.body += *piece;
    } catch (const PinnedCertificateMismatch &failure) {
        outcome.failure = QStringLiteral("PinnedCertificateMismatch");
        outcome.message = failure.message();
    } catch (const UntrustedCertificate &failure) {
        outcome.failure = QStringLiteral("UntrustedCertificate");
        outcome.message = failure.message();
        outcome.sha256 = failure.sha256();
        outcome.pinnable = failure.pinnable();
    } catch (const HttpException &failure) {
        outcome.failure = QStringLiteral("HttpException: ") + failure.message();
    }
    co_return outcome;
}

QByteArray rogueDigest()
{
    return QSslCertificate::fromData(TestCertificates::instance().untrustedCertificate)
        .value(0)
        .digest(QCryptographicHash::Sha256);
}
} // namespace

class SchannelClientTest : public QObject {
    Q_OBJECT

    int trustedPort = 0;
    int untrustedPort = 0;

private Q_SLOTS:
    void initTestCase()
    {
        trustedPort = qEnvironmentVariableIntValue("VELMOR_TLS_TRUSTED_PORT");
        untrustedPort = qEnvironmentVariableIntValue("VELMOR_TLS_UNTRUSTED_PORT");
        if (!trustedPort || !untrustedPort)
            QSKIP("needs the TLS server that scripts/windows/test.sh starts");
        QCOMPARE(QSslSocket::activeBackend(), QStringLiteral("schannel"));
        TestCertificates::trustTestCa();
    }

    void get_data()
    {
        QTest::addColumn<bool>("trustedServer");
        QTest::addColumn<bool>("pinRogue");
        QTest::addColumn<QString>("failure");
        QTest::newRow("self-signed") << false << false << QStringLiteral("UntrustedCertificate");
        QTest::newRow("self-signed, pinned") << false << true << QString();
        QTest::newRow("trusted CA, other certificate pinned") << true << true
                                                              << QStringLiteral("PinnedCertificateMismatch");
    }

    // A certificate from the CA the tests trust (added to the TLS configuration, as if the system
    // store held it): the reply arrives whole.
    void caInTheConfigurationIsTrusted()
    {
        const QUrl url(QStringLiteral("https://localhost:%1/stream").arg(trustedPort));
        const Outcome outcome = waitOrThrow(fetch(url, std::nullopt));
        QCOMPARE(outcome.failure, QString());
        QCOMPARE(outcome.status, 200);
        QCOMPARE(outcome.body, QByteArrayLiteral("alpha beta gamma"));
    }

    void get()
    {
        QFETCH(bool, trustedServer);
        QFETCH(bool, pinRogue);
        QFETCH(QString, failure);
        const QUrl url(QStringLiteral("https://%1:%2/stream")
                           .arg(trustedServer ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1"))
                           .arg(trustedServer ? trustedPort : untrustedPort));
        std::optional<CertificatePin> pin;
        if (pinRogue)
            pin = CertificatePin::forUrl(url, rogueDigest());
        const Outcome outcome = waitOrThrow(fetch(url, pin));
        if (!outcome.message.isEmpty())
            qInfo().noquote() << outcome.failure << outcome.message;
        QCOMPARE(outcome.failure, failure);
        if (failure.isEmpty()) {
            QCOMPARE(outcome.status, 200);
            QCOMPARE(outcome.body, QByteArrayLiteral("alpha beta gamma"));
        } else if (failure == QStringLiteral("UntrustedCertificate")) {
            QCOMPARE(outcome.sha256, rogueDigest());
            QVERIFY2(outcome.pinnable, qPrintable(outcome.message));
        }
    }
};

QTEST_GUILESS_MAIN(SchannelClientTest)
#include "schannel_client_test.moc"
