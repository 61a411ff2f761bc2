// The API token's entry in the system's credential store, through QtKeychain (Windows Credential
// Manager; the Secret Service on Linux, asked directly first whether the entry is locked).
#include "platform.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#ifdef VELMOR_SECRET_SERVICE
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#endif

namespace {
const QString keychainService = QStringLiteral("Velmor");
#ifdef Q_OS_WIN
// QtKeychain names a Windows credential by its key alone: a bare "apiToken" is shared with every
// program that uses that key. Velmor's own name says whose it is; an earlier Velmor used the bare
// name (earlierStoredToken).
const QString keychainKey = QStringLiteral("Velmor/apiToken");
const QString earlierKeychainKey = QStringLiteral("apiToken");
#else
// The Secret Service keeps the service ("Velmor") beside the key.
const QString keychainKey = QStringLiteral("apiToken");
#endif

// Runs a keychain job to its end. The finished signal is connected before the job starts, since
// a backend may answer at once.
QCoro::Task<> run(QKeychain::Job *job, const QString &key = keychainKey)
{
    job->setAutoDelete(false);
    job->setKey(key);
    job->setInsecureFallback(false); // never a plain-text file in place of a store
    auto done = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [done] { *done = true; });
    job->start();
    while (!*done)
        co_await qCoro(job, &QKeychain::Job::finished);
}

// What the Secret Service itself says about our entry, asked over D-Bus: QtKeychain reports an
// entry in a locked keyring as "not found", and a delete that a locked keyring ignored as done.
struct EntryState {
    bool locked = false;   // an entry is there, in a locked collection
    bool unlocked = false; // an entry is there and readable
    bool collectionLocked = false;
};

std::optional<EntryState> secretServiceEntry()
{
#ifdef VELMOR_SECRET_SERVICE
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    const QString service = QStringLiteral("org.freedesktop.secrets");
    const QString path = QStringLiteral("/org/freedesktop/secrets");
    static const QMetaType attributeMapType = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(attributeMapType);
    EntryState state;
    // The attributes QtKeychain gives the entry: the key as "user", the service as "server".
    QDBusMessage search = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.Secret.Service"),
                                                         QStringLiteral("SearchItems"));
    QMap<QString, QString> attributes{{QStringLiteral("user"), keychainKey}, {QStringLiteral("server"), keychainService}};
    search << QVariant::fromValue(attributes);
    const QDBusMessage found = bus.call(search, QDBus::Block, 5000);

    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2)
        return std::nullopt;
    state.unlocked = !qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0)).isEmpty();
    state.locked = !qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1)).isEmpty();

    QDBusMessage alias = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusReply<QDBusObjectPath> collection = bus.call(alias, QDBus::Block, 5000);
    if (collection.isValid() && collection.value().path() != QLatin1String("/")) {
        QDBusMessage get = QDBusMessage::createMethodCall(service, collection.value().path(),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
        const QDBusReply<QDBusVariant> locked = bus.call(get, QDBus::Block, 5000);
        state.collectionLocked = locked.isValid() && locked.value().variant().toBool();
    }
    return state;
#else
    return std::nullopt;
#endif
}

[[noreturn]] void throwUnavailable(const QKeychain::Job &job)
{
    using Kind = CredentialStoreUnavailable::Kind;
    const auto entry = secretServiceEntry();
    if (entry && (entry->locked || entry->collectionLocked))
        throw CredentialStoreUnavailable(Kind::locked);
    switch (job.error()) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        throw CredentialStoreUnavailable(Kind::accessDenied);
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        throw CredentialStoreUnavailable(Kind::noStore);
    default:
        break;
    }
    QString detail = job.errorString();
    if (detail.isEmpty())
        detail = QStringLiteral("error %1").arg(int(job.error()));
    throw CredentialStoreUnavailable(Kind::failed, detail);
}

// A locked keyring is reported before QtKeychain is asked: it would ask the keyring to unlock,
// whose prompt waits for a person without end where none can be shown, and then report the entry
// as absent. The user unlocks the keyring (it usually opens with the session) and tries again.
void requireUnlocked(bool forEntry)
{
    const auto entry = secretServiceEntry();
    if (entry && (forEntry ? entry->locked : entry->collectionLocked))
        throw CredentialStoreUnavailable(CredentialStoreUnavailable::Kind::locked);
}
} // namespace

QString CredentialStoreUnavailable::describe(Kind kind, const QString &detail)
{
    switch (kind) {
    case Kind::locked:
        return QStringLiteral("The credential store is locked.");
    case Kind::accessDenied:
        return QStringLiteral("The credential store refused access.");
    case Kind::noStore:
        return QStringLiteral("No credential store answered.");
    case Kind::failed:
        break;
    }
    return detail.isEmpty() ? QStringLiteral("The credential store failed.")
                            : QStringLiteral("The credential store failed (%1).").arg(detail);
}

QCoro::Task<std::optional<QString>> Platform::storedToken()
{
    requireUnlocked(true);
    std::unique_ptr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(keychainService));
    co_await run(job.get());
    if (job->error() == QKeychain::EntryNotFound) {
        // Not found may mean "found, but locked".
        const auto entry = secretServiceEntry();
        if (entry && entry->locked)
            throw CredentialStoreUnavailable(CredentialStoreUnavailable::Kind::locked);
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError)
        throwUnavailable(*job);
    co_return job->textData();
}

QCoro::Task<> Platform::storeToken(QString token)
{
    requireUnlocked(false);
    std::unique_ptr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(keychainService));
    job->setTextData(token);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError)
        throwUnavailable(*job);
}

QCoro::Task<std::optional<QString>> Platform::earlierStoredToken()
{
#ifdef Q_OS_WIN
    std::unique_ptr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(keychainService));
    co_await run(job.get(), earlierKeychainKey);
    if (job->error() == QKeychain::NoError)
        co_return job->textData();
#endif
    co_return std::nullopt;
}

QCoro::Task<> Platform::moveEarlierStoredToken(QString entry)
{
#ifdef Q_OS_WIN
    co_await storeToken(entry);
    // Left behind, the token would outlive a later "Forget".
    std::unique_ptr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(keychainService));
    co_await run(job.get(), earlierKeychainKey);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throwUnavailable(*job);
#else
    Q_UNUSED(entry);
    co_return;
#endif
}

QCoro::Task<> Platform::deleteStoredToken()
{
    requireUnlocked(true);
    std::unique_ptr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(keychainService));
    co_await run(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throwUnavailable(*job);
    // A locked keyring may answer "done" or "not found" and keep the entry.
    const auto entry = secretServiceEntry();
    if (entry && entry->locked)
        throw CredentialStoreUnavailable(CredentialStoreUnavailable::Kind::locked);
    if (entry && entry->unlocked)
        throw CredentialStoreUnavailable(CredentialStoreUnavailable::Kind::failed,
                                         QStringLiteral("the entry is still there"));
}
