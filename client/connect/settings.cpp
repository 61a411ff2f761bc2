/*
 * Settles which server URL, API token and certificate fingerprint are in use, and edits the JSON
 * file that keeps the URL and fingerprint. SettingsSources::read() fills one layer from the
 * environment and one from the file; values for this run and the stored token are put in by
 * ServerConnection. Settings::resolve() then merges the sources without reading or writing
 * anything, so it can run again after each change, and reports the first fault it finds as text in
 * problem. Reading faults come back as text too, while the functions that change the file throw
 * PlatformFailure.
 */
#include "settings.h"

#include "platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QHostAddress>
#include <QStandardPaths>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace {
const QString urlVariable = QStringLiteral("VELMOR_SERVER_URL");
const QString tokenVariable = QStringLiteral("VELMOR_API_TOKEN");
const QString pinVariable = QStringLiteral("VELMOR_CERT_SHA256");
// Reading and writing share these keys. Changing one would leave values saved under the old key
// unread, and forgetConnection() would no longer remove them.
const char urlKey[] = "serverBaseUrl";
const char tokenKey[] = "apiToken";
const char pinKey[] = "certificateSha256";

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The file as a JSON object: empty when it does not exist; nothing when it cannot be used.
std::optional<nlohmann::json> readObject(const QString &path, QString *problem)
{
    QFile file(path);
    if (!file.exists())
        return nlohmann::json::object();
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("The config file %1 cannot be read.").arg(QDir::toNativeSeparators(path));
        return std::nullopt;
    }
    // A few settings take a few hundred bytes; anything far larger is not this program's file.
    const QByteArray text = file.read(Settings::maxConfigFileSize + 1);
    // One byte more than the limit was asked for, so a file of exactly the limit passes and a
    // larger one is noticed without being read whole.
    if (text.size() > Settings::maxConfigFileSize) {
        *problem = QStringLiteral("The config file %1 is larger than %2 KiB.")
                       .arg(QDir::toNativeSeparators(path))
                       .arg(Settings::maxConfigFileSize / 1024);
        return std::nullopt;
    }
    // With exceptions off, bad JSON (an empty file included) gives a discarded value. That is not
    // an object, so the next test catches it together with valid JSON of another kind, such as a
    // list.
    auto json = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (!json.is_object()) {
        *problem = QStringLiteral("The config file %1 is not a JSON object.").arg(QDir::toNativeSeparators(path));
        return std::nullopt;
    }
    return json;
}

void writeObject(const QString &path, const nlohmann::json &json)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw PlatformFailure(QStringLiteral("The folder %1 cannot be made.").arg(QDir::toNativeSeparators(folder)));
#ifdef Q_OS_UNIX
    // The owner's execute bit is added for the folder only, since without it the owner could not
    // reach the files inside. The folder is tightened on each write, also when it already existed,
    // and a failure stops the write before the file is touched.
    constexpr auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // The server's address and its pin are the user's own business: nobody else on this machine
    // reads them. (The per-user folder on Windows is private already.)
    if (!QFile::setPermissions(folder, ownerOnly | QFileDevice::ExeOwner))
        throw PlatformFailure(QStringLiteral("The folder %1 cannot be made private.").arg(QDir::toNativeSeparators(folder)));
#endif
    // QSaveFile writes to a temporary file that replaces the real one only in commit(). A failure
    // at an earlier step leaves the previous config file as it was.
    QSaveFile file(path);
    const QByteArray text = QByteArray::fromStdString(json.dump(2)) + '\n';
    bool written = file.open(QIODevice::WriteOnly);
#ifdef Q_OS_UNIX
    // Set while the temporary file is still empty, so the text is never in a file with wider
    // permissions.
    written = written && file.setPermissions(ownerOnly);
#endif
    if (!written || file.write(text) != text.size() || !file.commit())
        throw PlatformFailure(QStringLiteral("The config file %1 cannot be written.").arg(QDir::toNativeSeparators(path)));
}

// A file that cannot be parsed is not overwritten: it may hold what the user wrote by hand.
nlohmann::json objectToChange(const QString &path)
{
    // A missing file gives an empty object, which lets the first save create it. Callers change
    // only their own keys in the result, so other members of the file survive a rewrite.
    QString problem;
    const auto json = readObject(path, &problem);
    if (!json)
        throw PlatformFailure(problem);
    return *json;
}
} // namespace

SettingsLayer SettingsSources::fromEnvironment(const QProcessEnvironment &environment)
{
    // A variable that is set but empty still fills its field. For the URL and token, resolve()
    // skips empty text and looks further; an empty fingerprint variable, however, keeps the file's
    // or the run's pin from being used.
    SettingsLayer layer;
    if (environment.contains(urlVariable))
        layer.serverBaseUrl = environment.value(urlVariable);
    if (environment.contains(tokenVariable))
        layer.apiToken = environment.value(tokenVariable);
    if (environment.contains(pinVariable))
        layer.certificateSha256 = environment.value(pinVariable);
    return layer;
}

std::optional<CertificatePin> Settings::pin() const
{
    if (certificateSha256.isEmpty())
        return std::nullopt;
    return CertificatePin::forUrl(QUrl(serverBaseUrl), certificateSha256);
}

QString Settings::configFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("config.json"));
}

SettingsSources SettingsSources::read(const QProcessEnvironment &environment, QString configFile)
{
    SettingsSources sources;
    sources.environment = fromEnvironment(environment);
    // The path is moved from here on, so the next line must read it from sources, not from
    // configFile.
    sources.configFilePath = std::move(configFile);
    sources.configFile = Settings::readConfigFile(sources.configFilePath, &sources.configFileProblem);
    return sources;
}

// The problem pointer must not be null. It is written only on a fault and never cleared here, so a
// caller that reads again has to empty it first, as ServerConnection::rereadConfigFile() does.
SettingsLayer Settings::readConfigFile(const QString &path, QString *problem)
{
    SettingsLayer layer;
    const auto json = readObject(path, problem);
    if (!json)
        return layer;
    // Holds the first key of the wrong type; the other keys are still read. With a number for
    // serverBaseUrl and text for apiToken, the token is returned, the URL stays unset and the
    // problem names serverBaseUrl.
    QString wrongType;
    auto text = [&](const char *key) -> std::optional<QString> {
        const auto it = json->find(key);
        if (it == json->end())
            return std::nullopt;
        if (!it->is_string()) {
            // Said, not skipped: a value that is silently ignored looks like one that is not set.
            if (wrongType.isEmpty())
                wrongType = QStringLiteral("\"%1\" in %2 must be text.")
                                .arg(QLatin1String(key), QDir::toNativeSeparators(path));
            return std::nullopt;
        }
        return QString::fromStdString(it->get<std::string>());
    };
    layer.serverBaseUrl = text(urlKey);
    layer.apiToken = text(tokenKey);
    layer.certificateSha256 = text(pinKey);
    if (!wrongType.isEmpty())
        *problem = wrongType;
    return layer;
}

QString StoredToken::toEntry() const
{
    // The member order is fixed and the output compact, so equal values give equal text.
    // isOwnEntry() depends on that.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["origin"] = origin.toStdString();
    json["token"] = token.toStdString();
    return QString::fromStdString(json.dump());
}

StoredToken StoredToken::fromEntry(const QString &entry)
{
    const auto json = nlohmann::json::parse(entry.toStdString(), nullptr, false);
    // A bare token can itself be valid JSON: one made only of decimal digits parses as a number.
    // Hence the test for an object with both members as text; anything else is taken whole as the
    // token.
    if (json.is_object()) {
        const auto origin = json.find("origin");
        const auto token = json.find("token");
        if (origin != json.end() && origin->is_string() && token != json.end() && token->is_string())
            return {QString::fromStdString(token->get<std::string>()), QString::fromStdString(origin->get<std::string>())};
    }
    // An earlier version's entry: the bare token, bound to no server.
    return {entry, QString()};
}

bool StoredToken::isOwnEntry(const QString &entry)
{
    // Reading and writing the entry again must give the same text. An object with an extra member,
    // or with spaces after its colons, is therefore not accepted even when both values are
    // present.
    const StoredToken stored = fromEntry(entry);
    return !stored.origin.isEmpty() && !stored.token.isEmpty() && stored.toEntry() == entry;
}

bool StoredToken::isFor(const QString &serverBaseUrl) const
{
    // A token without an origin matches no server, so a bare entry read by fromEntry() is never
    // sent until it is saved again with a URL.
    return !origin.isEmpty() && !serverBaseUrl.isEmpty() && originOf(QUrl(serverBaseUrl)) == origin;
}

Settings Settings::resolve(const SettingsSources &sources)
{
    Settings settings;
    // The URL is chosen first because the token and pin below are judged against it. The layer
    // that gave it is remembered, so that its pin, and not another layer's, is used.
    const SettingsLayer *urlLayer = nullptr;
    for (const auto &[layer, source] : {std::pair{&sources.environment, Source::environment},
                                        std::pair{&sources.runOnly, Source::runOnly},
                                        std::pair{&sources.configFile, Source::configFile}}) {
        if (layer->serverBaseUrl && !layer->serverBaseUrl->isEmpty()) {
            urlLayer = layer;
            settings.serverBaseUrl = *layer->serverBaseUrl;
            settings.urlSource = source;
            break;
        }
    }
    // A token entered in the app, or written into the file beside a URL, belongs to that URL's
    // server: another server in use (the environment's, say) never gets it.
    const auto tokenOf = [&](const SettingsLayer &layer) -> std::optional<QString> {
        // A layer that names no URL offers its token to whichever server is in use. If config.json
        // holds a token beside server A while the environment names server B, the file's token is
        // passed over and the search goes on.
        if (!layer.apiToken
            || (layer.serverBaseUrl && !layer.serverBaseUrl->isEmpty()
                && originOf(QUrl(*layer.serverBaseUrl)) != originOf(QUrl(settings.serverBaseUrl))))
            return std::nullopt;
        return layer.apiToken;
    };
    for (const auto &[token, source] : {std::pair{sources.environment.apiToken, Source::environment},
                                        std::pair{tokenOf(sources.runOnly), Source::runOnly},
                                        std::pair{tokenOf(sources.configFile), Source::configFile}}) {
        if (token && !token->isEmpty()) {
            settings.apiToken = *token;
            settings.tokenSource = source;
            break;
        }
    }
    // The store's token comes last and must match the URL's origin. A mismatch is only flagged, so
    // the message below can tell a token for another server from none at all.
    if (settings.tokenSource == Source::none && sources.storedToken && !sources.storedToken->token.isEmpty()) {
        if (sources.storedToken->isFor(settings.serverBaseUrl)) {
            settings.apiToken = sources.storedToken->token;
            settings.tokenSource = Source::credentialStore;
        } else {
            settings.storedTokenElsewhere = true;
        }
    }
    // A pin belongs to the URL it was stored with; the environment's own wins.
    std::optional<QString> pinText = sources.environment.certificateSha256;
    // Noted before the fallback, because the advice differs: while the variable is set, editing
    // the file would change nothing.
    const bool pinFromEnvironment = pinText.has_value();
    if (!pinText && urlLayer)
        pinText = urlLayer->certificateSha256;
    if (pinText && !pinText->trimmed().isEmpty()) {
        // Text that does not parse leaves the digest empty. The checks below recognise a bad
        // fingerprint by non-blank text with an empty digest.
        if (const auto digest = parseFingerprint(*pinText))
            settings.certificateSha256 = *digest;
    }

    const QString configFile = sources.configFilePath;
    const QString path = QDir::toNativeSeparators(configFile);
    const auto where = [&path](const QString &variable, QLatin1String key) {
        return QStringLiteral("Set %1 or \"%2\" in %3.").arg(variable, key, path);
    };
    // A broken file matters only when the URL did not come from a source above it. Returning here
    // keeps the file's fault from being reported as a missing URL.
    if (!sources.configFileProblem.isEmpty() && settings.urlSource != Source::environment
        && settings.urlSource != Source::runOnly) {
        settings.problem = sources.configFileProblem;
        return settings;
    }
    // Only the first fault is told, in the order URL, fingerprint, token. With both URL and token
    // missing, the user reads about the URL first.
    if (settings.serverBaseUrl.isEmpty()) {
        settings.problem = QStringLiteral("The server URL is not set. ") + where(urlVariable, QLatin1String(urlKey));
    } else if (const QString urlProblem = checkServerUrl(settings.serverBaseUrl); !urlProblem.isEmpty()) {
        settings.problem = urlProblem + QLatin1Char(' ') + where(urlVariable, QLatin1String(urlKey));
    } else if (pinText && !pinText->trimmed().isEmpty() && settings.certificateSha256.isEmpty()) {
        settings.problem = QStringLiteral("The certificate fingerprint must be a SHA-256 digest: 64 hexadecimal "
                                          "characters, in pairs that may be separated by \":\". ")
            + (pinFromEnvironment ? QStringLiteral("Set %1.").arg(pinVariable) : where(pinVariable, QLatin1String(pinKey)));
    } else if (settings.apiToken.isEmpty() && settings.storedTokenElsewhere) {
        settings.problem = QStringLiteral("The API token saved on this computer is not for this server. ")
            + where(tokenVariable, QLatin1String(tokenKey));
    } else if (settings.apiToken.isEmpty()) {
        settings.problem = QStringLiteral("The API token is not set. ") + where(tokenVariable, QLatin1String(tokenKey));
    } else if (!isValidToken(settings.apiToken)) {
        settings.problem = QStringLiteral("The API token must be 48 lower-case hexadecimal characters. ")
            + where(tokenVariable, QLatin1String(tokenKey));
    }
    return settings;
}

void Settings::writeConnection(const QString &path, const QString &serverBaseUrl, const QByteArray &certificateSha256)
{
    nlohmann::json json = objectToChange(path);
    json[urlKey] = serverBaseUrl.toStdString();
    // An empty digest removes the old pin; left in place, it would be applied to the new URL.
    if (certificateSha256.isEmpty())
        json.erase(pinKey);
    else
        json[pinKey] = formatFingerprint(certificateSha256).toStdString();
    json.erase(tokenKey); // the token lives in the credential store, never in this file
    writeObject(path, json);
}

void Settings::forgetConnection(const QString &path)
{
    // Without this test, forgetting would create a folder and a file holding an empty object.
    if (!QFile::exists(path))
        return;
    nlohmann::json json = objectToChange(path);
    json.erase(urlKey);
    json.erase(pinKey);
    json.erase(tokenKey);
    writeObject(path, json);
}

QString Settings::checkServerUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    // Text without a scheme, such as "example.com", parses as a relative URL and is turned away
    // here. An empty result from this function means the URL is accepted.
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
        // Plain ranges are used, so capitals and digits of other scripts are refused: "A" fails
        // where "a" passes.
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}
