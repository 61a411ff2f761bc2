#include "connect/server_connection.h"

#include "platform.h"

#include <QPointer>

ServerConnection::ServerConnection(QProcessEnvironment environment, QString configFile, QObject *parent)
    : QObject(parent)
{
    m_sources.environment = SettingsSources::fromEnvironment(environment);
    m_sources.configFilePath = std::move(configFile);
    m_sources.configFile = Settings::readConfigFile(m_sources.configFilePath, &m_sources.configFileProblem);
    m_settings = Settings::resolve(m_sources);
    // The store is asked only when nothing else gives a token, so a token in the environment
    // never wakes a locked store.
    m_loaded = m_settings.tokenSource != Settings::Source::none;
}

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
    std::optional<QString> token;
    bool unavailable = false;
    try {
        token = co_await Platform::instance().storedToken();
    } catch (const CredentialStoreUnavailable &) {
        unavailable = true;
    }
    if (!self)
        co_return;
    m_storeUnavailable = unavailable;
    m_sources.storedToken = token;
    m_loaded = true;
    resolve();
}

// The synchronous steps live outside the coroutines: GCC 12 mishandles temporaries of class type
// inside them.
void ServerConnection::keepForThisRun(const QString &serverBaseUrl, const QString &token,
                                      const QByteArray &certificateSha256)
{
    m_sources.runOnly = SettingsLayer{};
    if (!serverBaseUrl.isEmpty())
        m_sources.runOnly.serverBaseUrl = serverBaseUrl;
    m_sources.runOnly.apiToken = token;
    if (!certificateSha256.isEmpty())
        m_sources.runOnly.certificateSha256 = formatFingerprint(certificateSha256);
}

void ServerConnection::afterSaving(const QString &token, bool stored)
{
    m_storeUnavailable = !stored;
    if (stored) {
        m_sources.runOnly = SettingsLayer{};
        m_sources.storedToken = token;
    } else {
        keepForThisRun(QString(), token, QByteArray());
    }
    rereadConfigFile();
    m_loaded = true;
    resolve();
}

void ServerConnection::afterForgetting()
{
    m_sources.runOnly = SettingsLayer{};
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

    Settings::writeConnection(m_sources.configFilePath, serverBaseUrl, certificateSha256);
    QString note;
    bool stored = false;
    try {
        co_await Platform::instance().storeToken(token);
        stored = true;
    } catch (const CredentialStoreUnavailable &) {
        note = QStringLiteral("No credential store answered, so the token is kept for this run only.");
    }
    if (self)
        afterSaving(token, stored);
    co_return note;
}

QCoro::Task<> ServerConnection::forget()
{
    QPointer<ServerConnection> self(this);
    Settings::forgetConnection(m_sources.configFilePath);
    try {
        co_await Platform::instance().deleteStoredToken();
    } catch (const CredentialStoreUnavailable &) {
        // Nothing can be in a store that does not answer, as far as this program can tell.
    }
    if (self)
        afterForgetting();
}
