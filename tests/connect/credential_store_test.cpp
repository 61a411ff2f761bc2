#include "connect/server_connection.h"
#include "platform.h"
#include "test_platform.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <QTest>

// The production credential store (QtKeychain) against a real store: on Linux a Secret Service,
// run through secret_service_test.sh, which starts one on a private D-Bus session; on Windows the
// Credential Manager. The production platform is used as it is, with no test platform installed.
class CredentialStoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
#ifndef Q_OS_WIN
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session: run through secret_service_test.sh");
#endif
    }

    void roundTrip()
    {
        Platform &platform = Platform::instance();
        QCoro::waitFor(platform.deleteStoredToken()); // nothing there is no failure
        QCOMPARE(QCoro::waitFor(platform.storedToken()), std::nullopt);

        const QString first = QString::fromLatin1(testToken);
        QCoro::waitFor(platform.storeToken(first));
        QCOMPARE(QCoro::waitFor(platform.storedToken()), first);

        const QString second = QStringLiteral("f") + first.mid(1);
        QCoro::waitFor(platform.storeToken(second)); // replaces, never adds a second entry
        QCOMPARE(QCoro::waitFor(platform.storedToken()), second);

        QCoro::waitFor(platform.deleteStoredToken());
        QCOMPARE(QCoro::waitFor(platform.storedToken()), std::nullopt);
    }

    // Saved, then read back by a later start, then forgotten: the token lives in the store only.
    void savedConnectionSurvivesARestart()
    {
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("config.json"));
        const QString url = QStringLiteral("https://vps.example.com:8443/");
        {
            ServerConnection first({}, config);
            QCoro::waitFor(first.load());
            QCOMPARE(QCoro::waitFor(first.save(url, QString::fromLatin1(testToken), {}, true)), QString());
        }
        QFile file(config);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains(testToken));
        {
            ServerConnection restarted({}, config);
            QVERIFY(!restarted.loaded()); // the token is not in the file: the store is asked
            QCoro::waitFor(restarted.load());
            QVERIFY2(restarted.settings().isValid(), qPrintable(restarted.settings().problem));
            QCOMPARE(restarted.settings().apiToken, QString::fromLatin1(testToken));
            QCOMPARE(restarted.settings().tokenSource, Settings::Source::credentialStore);
            QCoro::waitFor(restarted.forget());
        }
        QCOMPARE(QCoro::waitFor(Platform::instance().storedToken()), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(CredentialStoreTest)
#include "credential_store_test.moc"
