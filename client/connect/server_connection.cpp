#include "server_connection.h"

#include "platform.h"

#include <QPointer>

namespace {
// The entry an earlier Velmor kept under a credential name other programs share (Windows):
// moved to Velmor's own name once, and only when it is exactly Velmor's record. Another
// program's entry there is left as it is.
QCoro::Task<std::optional<QString>> moveEarlierEntry()
{
    Platform &platform = Platform::instance();
    const std::optional<QString> earlier = co_await platform.earlierStoredToken();
    if (!earlier || !StoredToken::isOwnEntry(*earlier))
        co_return std::nullopt;
    co_await platform.moveEarlierStoredToken(*earlier);
    co_return earlier;
}
} // namespace

ServerConnection::ServerConnection(QProcessEnvironment environment, QString configFile, QObject *parent)
    : QObject(parent)
{
    m_sources = SettingsSources::read(environment, std::move(configFile));
    m_settings = Settings::resolve(m_sources);
    // The store is asked only when nothing else gives a token, so a token in the environment
    // never wakes a locked store.
    m_loaded = m_settings.tokenSource != Settings::Source::none;
}

// Values from the environment do not count, as forget() cannot remove them. A pin kept for this
// run needs no test, since keepForThisRun() sets a URL along with it.
bool ServerConnection::hasSavedConnection() const
{
    const auto &file = m_sources.configFile;
    return file.serverBaseUrl || file.apiToken || file.certificateSha256 || m_sources.storedToken
        || m_sources.runOnly.serverBaseUrl || m_sources.runOnly.apiToken;
}

void ServerConnection::resolve()
{
    m_settings = Settings::resolve(m_sources);
    Q_EMIT changed();
}

void ServerConnection::rereadConfigFile()
{
    m_sources.configFileProblem.clear();
    m_sources.configFile = Settings::readConfigFile(m_sources.configFilePath, &m_sources.configFileProblem);
}

QCoro::Task<> ServerConnection::load()
{
    if (m_loaded)
        co_return;
    QPointer<ServerConnection> self(this);
    std::optional<QString> entry;
    QString problem;
    try {
        entry = co_await Platform::instance().storedToken();
        if (!entry)
            entry = co_await moveEarlierEntry();
    } catch (const CredentialStoreUnavailable &failure) {
        problem = QString::fromUtf8(failure.what());
    }
    if (!self)
        co_return;
    m_storeProblem = problem;
    if (entry)
        m_sources.storedToken = StoredToken::fromEntry(*entry);
    else
        m_sources.storedToken.reset();
    m_loaded = true;
    resolve();
}

// The synchronous steps live outside the coroutines: GCC 12 mishandles temporaries of class type
// inside them.
void ServerConnection::keepForThisRun(const QString &serverBaseUrl, const QString &token,
                                      const QByteArray &certificateSha256)
{
    // Starts from an empty layer, so a pin from an earlier call does not carry over when this one
    // has no digest.
    m_sources.runOnly = SettingsLayer{};
    m_sources.runOnly.serverBaseUrl = serverBaseUrl;
    m_sources.runOnly.apiToken = token;
    if (!certificateSha256.isEmpty())
        m_sources.runOnly.certificateSha256 = formatFingerprint(certificateSha256);
}

void ServerConnection::afterStoring(const QString &serverBaseUrl, const QString &token,
                                    const QByteArray &certificateSha256)
{
    m_storeProblem.clear();
    m_sources.storedToken = StoredToken{token, originOf(QUrl(serverBaseUrl))};
    m_loaded = true;
    // The token is where it belongs; only now does config.json name its server. When the file
    // cannot be written, the connection still holds for this run.
    try {
        Settings::writeConnection(m_sources.configFilePath, serverBaseUrl, certificateSha256);
    } catch (const PlatformFailure &) {
        keepForThisRun(serverBaseUrl, token, certificateSha256);
        resolve();
        throw;
    }
    // Values kept for this run are no longer needed once the file is written; the reread then
    // brings the new URL and pin into m_sources.
    m_sources.runOnly = SettingsLayer{};
    rereadConfigFile();
    resolve();
}

void ServerConnection::afterForgetting(bool tokenRemoved)
{
    m_sources.runOnly = SettingsLayer{};
    // A token the store failed to delete stays in m_sources, so hasSavedConnection() still reports
    // something to forget.
    if (tokenRemoved)
        m_sources.storedToken.reset();
    rereadConfigFile();
    resolve();
}

QCoro::Task<QString> ServerConnection::save(QString serverBaseUrl, QString token, QByteArray certificateSha256,
                                            bool remember)
{
    QPointer<ServerConnection> self(this);
    if (!remember) {
        keepForThisRun(serverBaseUrl, token, certificateSha256);
        resolve();
        co_return QString();
    }

    const QString entry = StoredToken{token, originOf(QUrl(serverBaseUrl))}.toEntry();
    QString problem;
    try {
        co_await Platform::instance().storeToken(entry);
    } catch (const CredentialStoreUnavailable &failure) {
        problem = QString::fromUtf8(failure.what());
    }
    if (!self)
        co_return QString();
    if (!problem.isEmpty()) {
        // config.json keeps naming the server whose token the store still holds.
        m_storeProblem = problem;
        keepForThisRun(serverBaseUrl, token, certificateSha256);
        resolve();
        co_return problem + QStringLiteral(" The connection is kept for this run only.");
    }
    afterStoring(serverBaseUrl, token, certificateSha256);
    co_return QString();
}

QCoro::Task<QString> ServerConnection::forget()
{
    QPointer<ServerConnection> self(this);
    QString problem;
    try {
        co_await Platform::instance().deleteStoredToken();
    } catch (const CredentialStoreUnavailable &failure) {
        // With no store at all, and none read at start, there is nothing to remove.
        if (failure.kind() != CredentialStoreUnavailable::Kind::noStore || (self && m_sources.storedToken))
            problem = QString::fromUtf8(failure.what());
    }
    if (!self)
        co_return QString();
    m_storeProblem = problem;
    Settings::forgetConnection(m_sources.configFilePath);
    // An empty problem counts as removed, so having no store and no token read earlier ends as a
    // full removal.
    afterForgetting(problem.isEmpty());
    if (problem.isEmpty())
        co_return QString();
    co_return problem + QStringLiteral(" The saved token could not be removed; the rest of the connection is forgotten.");
}
