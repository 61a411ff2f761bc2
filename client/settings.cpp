/*
 * Merges the environment and the JSON config file value by value, then records the first problem
 * found in the result. File trouble is carried as text rather than thrown, so the merge can decide
 * whether it matters. A refused value still stays in the returned settings, so callers have to
 * check validity before using them.
 */
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace {
const QString urlVariable = QStringLiteral("VELMOR_SERVER_URL");
const QString tokenVariable = QStringLiteral("VELMOR_API_TOKEN");

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

struct FileValues {
    QString serverBaseUrl;
    QString apiToken;
    QString problem;
};

// A missing file is not a problem, because both values may come from the environment; an
// unreadable or malformed one sets the problem and leaves the values empty.
FileValues readConfigFile(const QString &path)
{
    FileValues values;
    QFile file(path);
    if (!file.exists())
        return values;
    if (!file.open(QIODevice::ReadOnly)) {
        values.problem = QStringLiteral("The config file %1 cannot be read.").arg(QDir::toNativeSeparators(path));
        return values;
    }
    // With exceptions turned off, a syntax error or an empty file yields a discarded value, which
    // is no object and so gets the same message as a top-level array.
    const auto json = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
    if (!json.is_object()) {
        values.problem = QStringLiteral("The config file %1 is not a JSON object.").arg(QDir::toNativeSeparators(path));
        return values;
    }
    // A missing key and a value of another type both read as empty, so a numeric apiToken is later
    // reported as not set.
    auto text = [&](const char *key) {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    };
    values.serverBaseUrl = text("serverBaseUrl");
    values.apiToken = text("apiToken");
    return values;
}
} // namespace

QString Settings::configFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("config.json"));
}

Settings Settings::load()
{
    return load(QProcessEnvironment::systemEnvironment(), configFilePath());
}

Settings Settings::load(const QProcessEnvironment &environment, const QString &configFile)
{
    const FileValues file = readConfigFile(configFile);
    Settings settings;
    // Presence decides, not content: a variable that is set but empty still hides the file's
    // value.
    settings.serverBaseUrl = environment.contains(urlVariable) ? environment.value(urlVariable) : file.serverBaseUrl;
    settings.apiToken = environment.contains(tokenVariable) ? environment.value(tokenVariable) : file.apiToken;

    const QString where = QStringLiteral("Set %1 or \"%2\" in %3.").arg(QDir::toNativeSeparators(configFile));
    // A broken file matters only if at least one value had to come from it; with both variables
    // set it is ignored.
    if (!file.problem.isEmpty() && (!environment.contains(urlVariable) || !environment.contains(tokenVariable))) {
        settings.problem = file.problem;
        return settings;
    }
    if (settings.serverBaseUrl.isEmpty()) {
        settings.problem = QStringLiteral("The server URL is not set. ") + where.arg(urlVariable, QStringLiteral("serverBaseUrl"));
    } else if (const QString urlProblem = checkServerUrl(settings.serverBaseUrl); !urlProblem.isEmpty()) {
        settings.problem = urlProblem + QLatin1Char(' ') + where.arg(urlVariable, QStringLiteral("serverBaseUrl"));
    } else if (settings.apiToken.isEmpty()) {
        settings.problem = QStringLiteral("The API token is not set. ") + where.arg(tokenVariable, QStringLiteral("apiToken"));
    } else if (!isValidToken(settings.apiToken)) {
        settings.problem = QStringLiteral("The API token must be 48 lower-case hexadecimal characters. ")
            + where.arg(tokenVariable, QStringLiteral("apiToken"));
    }
    return settings;
}

QString Settings::checkServerUrl(const QString &text)
{
    // Strict mode refuses malformed text instead of repairing it. A bare example.com is relative
    // and localhost:8080 has no host, so both are refused.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return QStringLiteral("The server URL must be an absolute https URL.");
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return {};
    if (scheme == QLatin1String("http") && isLoopbackHost(url.host()))
        return {};
    if (scheme == QLatin1String("http"))
        return QStringLiteral("The server URL must use https: plain http is allowed only to this computer.");
    return QStringLiteral("The server URL must be an absolute https URL.");
}

bool Settings::isValidToken(const QString &token)
{
    if (token.size() != 48)
        return false;
    for (const QChar c : token) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}
