#include "platform.h"

#include "dialogs.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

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

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <vector>
#endif

namespace {
QString &builtInProductVersion()
{
    static QString version = QStringLiteral(VELMOR_PRODUCT_VERSION);
    return version;
}

std::unique_ptr<Platform> &current()
{
    static std::unique_ptr<Platform> platform = std::make_unique<Platform>();
    return platform;
}

#ifdef Q_OS_WIN
// ProductVersion from the executable's own version resource, in its first translation.
QString productVersionFromResource()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
    if (length == 0 || length >= std::size(path))
        return QString();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0)
        return QString();
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(path, 0, size, data.data()))
        return QString();
    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation *translations = nullptr;
    UINT translationBytes = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translations),
                        &translationBytes)
        || translationBytes < sizeof(Translation))
        return QString();
    const QString key = QStringLiteral("\\StringFileInfo\\%1%2\\ProductVersion")
                            .arg(translations[0].language, 4, 16, QLatin1Char('0'))
                            .arg(translations[0].codePage, 4, 16, QLatin1Char('0'));
    wchar_t *value = nullptr;
    UINT valueLength = 0;
    if (!VerQueryValueW(data.data(), reinterpret_cast<LPCWSTR>(key.utf16()), reinterpret_cast<void **>(&value),
                        &valueLength)
        || valueLength == 0)
        return QString();
    // The length counts the terminating zero.
    return QString::fromWCharArray(value, int(valueLength) - 1);
}
#endif
} // namespace

void Platform::debugLog(const QString &line)
{
    qDebug().noquote() << line;
}

QString Platform::productVersion() const
{
#ifdef Q_OS_WIN
    return productVersionFromResource();
#else
    return builtInProductVersion();
#endif
}

void Platform::setBuiltInProductVersion(const QString &version)
{
    builtInProductVersion() = version;
}

QString Platform::buildNumber() const
{
    const QString version = productVersion();
    const qsizetype plus = version.indexOf(u'+');
    return plus < 0 ? QString() : version.mid(plus + 1);
}

void Platform::showDialog(DialogState *dialog)
{
    Q_EMIT DialogPresenter::instance()->openRequested(dialog);
}

QCoro::Task<std::optional<QString>> Platform::clipboardText()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        throw ClipboardFailure("no clipboard");
    const QMimeData *data = clipboard->mimeData();
    // Not hasText(): that is also true for a bare URL list (a file copied in a file manager),
    // which text() would then hand over as "file:///...".
    if (!data
        || !(data->hasFormat(QStringLiteral("text/plain"))
             || data->hasFormat(QStringLiteral("text/plain;charset=utf-8"))))
        co_return std::nullopt;
    co_return data->text();
}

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

void Platform::setClipboardText(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

void Platform::openUrl(const QUrl &url)
{
    if (!QDesktopServices::openUrl(url))
        debugLog(QStringLiteral("Could not open a link in the browser."));
}

QString Platform::tempDirectory() const
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (path.isEmpty() || !QFileInfo(path).isDir())
        throw PlatformFailure(QStringLiteral("There is no temporary folder."));
    return QDir(path).absolutePath();
}

QString Platform::executablePath() const
{
    const QString path = QCoreApplication::applicationFilePath();
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

qint64 Platform::processId() const
{
    return QCoreApplication::applicationPid();
}

QString Platform::updatePlatform() const
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

QString Platform::updaterInterpreter() const
{
#ifdef Q_OS_WIN
    // Never through the search path, where another powershell.exe may come first.
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        throw PlatformFailure(QStringLiteral("The Windows system folder was not found."));
    return QString::fromWCharArray(system, int(length)) + QStringLiteral("\\WindowsPowerShell\\v1.0\\powershell.exe");
#else
    return QStringLiteral("pwsh");
#endif
}

QByteArray Platform::updatePublisherKey() const
{
#ifdef VELMOR_UPDATE_PUBLIC_KEY
    return QByteArray::fromBase64(QByteArrayLiteral(VELMOR_UPDATE_PUBLIC_KEY));
#else
    return {};
#endif
}

void Platform::startDetached(const QString &program, const QStringList &arguments)
{
    // A bare name is looked up on the search path only: a program of that name in the current
    // folder is never started. An absolute path is taken as it is.
    const QString resolved = QDir::isAbsolutePath(program) ? (QFileInfo(program).isExecutable() ? program : QString())
                                                           : QStandardPaths::findExecutable(program);
    if (resolved.isEmpty())
        throw ProgramNotFound(QStringLiteral("%1 was not found.").arg(program));
    QProcess process;
    process.setProgram(resolved);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (environment.value(QStringLiteral("TEMP")).isEmpty())
        environment.insert(QStringLiteral("TEMP"), tempDirectory());
    process.setProcessEnvironment(environment);
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *args) {
        // No console window flashes up for the updater.
        args->flags = (args->flags & ~DWORD(CREATE_NEW_CONSOLE)) | CREATE_NO_WINDOW;
    });
#endif
    if (!process.startDetached())
        throw PlatformFailure(QStringLiteral("Could not start %1: %2").arg(program, process.errorString()));
}

void Platform::exitProcess(int code)
{
    QCoreApplication::exit(code);
}

Platform &Platform::instance()
{
    return *current();
}

std::unique_ptr<Platform> Platform::install(std::unique_ptr<Platform> platform)
{
    auto previous = std::move(current());
    current() = std::move(platform);
    return previous;
}
