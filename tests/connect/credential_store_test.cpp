#include "connect/server_connection.h"
#include "platform.h"
#include "test_platform.h"

#include <QCoroTask>
#ifdef VELMOR_SECRET_SERVICE
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#endif
#include <QTemporaryDir>
#include <QTest>

// The production credential store (QtKeychain) against a real Secret Service. Run through
// secret_service_test.sh, which starts one on a private D-Bus session; the production platform is
// used as it is, with no test platform installed.
class CredentialStoreTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session: run through secret_service_test.sh");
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
            QCOMPARE(QCoro::waitFor(restarted.forget()), QString());
        }
        QCOMPARE(QCoro::waitFor(Platform::instance().storedToken()), std::nullopt);
    }

#ifdef VELMOR_SECRET_SERVICE
    // A locked keyring: QtKeychain answers a read with "not found" and a delete with "done",
    // and the entry stays. Each is reported as the lock it is. Runs last: nothing here unlocks
    // the keyring again without a person at a prompt.
    void lockedKeyringIsSaidToBeLocked()
    {
        Platform &platform = Platform::instance();
        const QString entry = StoredToken{QString::fromLatin1(testToken), QStringLiteral("https://vps.example.com:443")}.toEntry();
        QCoro::waitFor(platform.storeToken(entry));
        lockDefaultCollection();

        const auto kindOf = [](auto &&call) -> QString {
            try {
                call();
            } catch (const CredentialStoreUnavailable &failure) {
                return QString::fromUtf8(failure.what());
            }
            return QStringLiteral("no failure");
        };
        const QString locked = QStringLiteral("The credential store is locked.");
        QCOMPARE(kindOf([&] { QCoro::waitFor(platform.storedToken()); }), locked);
        QCOMPARE(kindOf([&] { QCoro::waitFor(platform.deleteStoredToken()); }), locked);
        QCOMPARE(kindOf([&] { QCoro::waitFor(platform.storeToken(entry)); }), locked);

        QTemporaryDir dir;
        ServerConnection connection({}, dir.filePath(QStringLiteral("config.json")));
        QCoro::waitFor(connection.load());
        QCOMPARE(connection.storeProblem(), locked);
        QCOMPARE(QCoro::waitFor(connection.forget()),
                 locked + QStringLiteral(" The saved token could not be removed; the rest of the connection is forgotten."));
    }

private:
    static void lockDefaultCollection()
    {
        const QString service = QStringLiteral("org.freedesktop.secrets");
        QDBusMessage alias = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/secrets"),
                                                            QStringLiteral("org.freedesktop.Secret.Service"),
                                                            QStringLiteral("ReadAlias"));
        alias << QStringLiteral("default");
        const QDBusReply<QDBusObjectPath> collection = QDBusConnection::sessionBus().call(alias);
        QVERIFY2(collection.isValid(), qPrintable(collection.error().message()));
        QDBusMessage lock = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/secrets"),
                                                           QStringLiteral("org.freedesktop.Secret.Service"),
                                                           QStringLiteral("Lock"));
        lock << QVariant::fromValue(QList<QDBusObjectPath>{collection.value()});
        const QDBusMessage answer = QDBusConnection::sessionBus().call(lock);
        QVERIFY2(answer.type() == QDBusMessage::ReplyMessage, qPrintable(answer.errorMessage()));
    }
#endif
};

QTEST_GUILESS_MAIN(CredentialStoreTest)
#include "credential_store_test.moc"
