#include "server_connection.h"
#include "platform.h"
#include "test_platform.h"
#include "wait.h"

#include <QCoroTask>
#include <QCoroTimer>
#ifdef VELMOR_SECRET_SERVICE
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#endif
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#ifdef Q_OS_WIN
#include <windows.h>
#include <wincred.h>

namespace {
// The Credential Manager's generic credentials as any program sees them.
bool writeCredential(const wchar_t *target, const QByteArray &secret)
{
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t *>(target);
    credential.UserName = const_cast<wchar_t *>(L"another program");
    credential.CredentialBlobSize = DWORD(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char *>(secret.data()));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    return CredWriteW(&credential, 0);
}

std::optional<QByteArray> readCredential(const wchar_t *target)
{
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &credential))
        return std::nullopt;
    const QByteArray secret(reinterpret_cast<const char *>(credential->CredentialBlob), credential->CredentialBlobSize);
    CredFree(credential);
    return secret;
}
} // namespace
#endif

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
        waitOrThrow(platform.deleteStoredToken()); // nothing there is no failure
        QCOMPARE(waitOrThrow(platform.storedToken()), std::nullopt);

        const QString first = QString::fromLatin1(testToken);
        waitOrThrow(platform.storeToken(first));
        QCOMPARE(waitOrThrow(platform.storedToken()), first);

        const QString second = QStringLiteral("f") + first.mid(1);
        waitOrThrow(platform.storeToken(second)); // replaces, never adds a second entry
        QCOMPARE(waitOrThrow(platform.storedToken()), second);

        waitOrThrow(platform.deleteStoredToken());
        QCOMPARE(waitOrThrow(platform.storedToken()), std::nullopt);
    }

    // Saved, then read back by a later start, then forgotten: the token lives in the store only.
    void savedConnectionSurvivesARestart()
    {
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("config.json"));
        const QString url = QStringLiteral("https://vps.example.com:8443/");
        {
            ServerConnection first({}, config);
            waitOrThrow(first.load());
            QCOMPARE(waitOrThrow(first.save(url, QString::fromLatin1(testToken), {}, true)), QString());
        }
        {
            // Closed before the file is written again: on Windows an open file cannot be replaced.
            QFile file(config);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY(!file.readAll().contains(testToken));
        }
        {
            ServerConnection restarted({}, config);
            QVERIFY(!restarted.loaded()); // the token is not in the file: the store is asked
            waitOrThrow(restarted.load());
            QVERIFY2(restarted.settings().isValid(), qPrintable(restarted.settings().problem));
            QCOMPARE(restarted.settings().apiToken, QString::fromLatin1(testToken));
            QCOMPARE(restarted.settings().tokenSource, Settings::Source::credentialStore);
            QCOMPARE(waitOrThrow(restarted.forget()), QString());
        }
        QCOMPARE(waitOrThrow(Platform::instance().storedToken()), std::nullopt);
    }

#ifdef Q_OS_WIN
    // QtKeychain names a Windows credential by its key alone, and "apiToken" is a name other
    // programs use too. Theirs is never read as Velmor's, and neither saving a connection nor
    // forgetting it touches theirs; Velmor's own record, left under that name by an earlier
    // Velmor, moves to "Velmor/apiToken" at the next start.
    void sharedCredentialNameIsNotVelmors()
    {
        Platform &platform = Platform::instance();
        waitOrThrow(platform.deleteStoredToken());
        const QByteArray foreign = "another program's secret";
        QVERIFY(writeCredential(L"apiToken", foreign));
        QCOMPARE(waitOrThrow(platform.storedToken()), std::nullopt);

        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("config.json"));
        const QString url = QStringLiteral("https://vps.example.com:8443/");
        const QString token = QString::fromLatin1(testToken);
        const QString own = StoredToken{token, QStringLiteral("https://vps.example.com:8443")}.toEntry();
        {
            ServerConnection connection({}, config);
            waitOrThrow(connection.load());
            QCOMPARE(connection.settings().tokenSource, Settings::Source::none);
            QCOMPARE(waitOrThrow(connection.save(url, token, {}, true)), QString());
            QCOMPARE(readCredential(L"Velmor/apiToken"), own.toUtf8());
            QCOMPARE(readCredential(L"apiToken"), foreign);
            QCOMPARE(waitOrThrow(connection.forget()), QString());
        }
        QCOMPARE(readCredential(L"Velmor/apiToken"), std::nullopt);
        QCOMPARE(readCredential(L"apiToken"), foreign);

        QVERIFY(writeCredential(L"apiToken", own.toUtf8()));
        Settings::writeConnection(config, url, {});
        {
            ServerConnection restarted({}, config);
            waitOrThrow(restarted.load());
            QCOMPARE(restarted.settings().apiToken, token);
        }
        QCOMPARE(readCredential(L"apiToken"), std::nullopt);
        QCOMPARE(readCredential(L"Velmor/apiToken"), own.toUtf8());
        waitOrThrow(platform.deleteStoredToken());
        QCOMPARE(readCredential(L"Velmor/apiToken"), std::nullopt);
    }
#endif

#ifdef VELMOR_SECRET_SERVICE
    // A locked keyring: QtKeychain would ask it to unlock (a prompt that waits for a person) and
    // then answer a read with "not found"; the entry stays. Each call is reported as the lock it
    // is, at once. Runs last: nothing here unlocks the keyring again.
    void lockedKeyringIsSaidToBeLocked()
    {
        Platform &platform = Platform::instance();
        const QString entry = StoredToken{QString::fromLatin1(testToken), QStringLiteral("https://vps.example.com:443")}.toEntry();
        waitOrThrow(platform.storeToken(entry));
        lockDefaultCollection();

        // Each call awaited from a coroutine that has given the loop back once: a task that fails
        // before it first waits would end the waiting loop before it runs.
        const auto kindOf = [](std::function<QCoro::Task<>()> call) -> QString {
            return waitOrThrow([](std::function<QCoro::Task<>()> call) -> QCoro::Task<QString> {
                co_await QCoro::sleepFor(std::chrono::milliseconds(1));
                try {
                    co_await call();
                } catch (const CredentialStoreUnavailable &failure) {
                    co_return QString::fromUtf8(failure.what());
                }
                co_return QStringLiteral("no failure");
            }(std::move(call)));
        };
        const QString locked = QStringLiteral("The credential store is locked.");
        QCOMPARE(kindOf([&]() -> QCoro::Task<> { co_await platform.storedToken(); }), locked);
        QCOMPARE(kindOf([&]() -> QCoro::Task<> { co_await platform.deleteStoredToken(); }), locked);
        QCOMPARE(kindOf([&]() -> QCoro::Task<> { co_await platform.storeToken(entry); }), locked);

        QTemporaryDir dir;
        ServerConnection connection({}, dir.filePath(QStringLiteral("config.json")));
        QCOMPARE(kindOf([&]() -> QCoro::Task<> { co_await connection.load(); }), QStringLiteral("no failure"));
        QCOMPARE(connection.storeProblem(), locked);
        QString leftOver;
        QCOMPARE(kindOf([&]() -> QCoro::Task<> { leftOver = co_await connection.forget(); }), QStringLiteral("no failure"));
        QCOMPARE(leftOver, locked + QStringLiteral(" The saved token could not be removed; the rest of the connection is forgotten."));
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
