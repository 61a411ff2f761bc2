#pragma once

#include "connection.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

// The values one source of settings holds; a value the source does not set is absent.
struct SettingsLayer {
    std::optional<QString> serverBaseUrl;
    std::optional<QString> apiToken;
    // The pinned certificate of the server this layer's URL names, as text (see parseFingerprint).
    std::optional<QString> certificateSha256;
};

// The credential store's entry: the token and the origin ("https://host:port") it was saved for.
// An entry written by an earlier version holds the bare token and no origin; such a token is sent
// nowhere, since nothing tells which server it belongs to.
struct StoredToken {
    QString token;
    QString origin;

    // The entry's text, as the store keeps it.
    QString toEntry() const;
    static StoredToken fromEntry(const QString &entry);
    // Whether a stored text is one Velmor wrote: exactly what toEntry() gives for a token and an
    // origin. Another program's secret under a name Velmor once shared is never taken for one.
    static bool isOwnEntry(const QString &entry);
    bool isFor(const QString &serverBaseUrl) const;
};

// Where the settings come from, highest precedence first: the environment (VELMOR_SERVER_URL,
// VELMOR_API_TOKEN, VELMOR_CERT_SHA256), what was entered in the app for this run only, config.json
// in the per-user config folder (the URL and its pin; an "apiToken" written there by hand is still
// read), and the system's credential store (the token only). A token entered for this run, or
// saved in the store, goes only to the server it was entered for, and so does one written in
// config.json beside a URL; one given in the environment is used as given.
struct SettingsSources {
    SettingsLayer environment;
    SettingsLayer runOnly;
    SettingsLayer configFile;
    std::optional<StoredToken> storedToken;
    QString configFilePath;
    // Why config.json could not be used, or empty.
    QString configFileProblem;

    static SettingsLayer fromEnvironment(const QProcessEnvironment &environment);
    // The environment and config.json, without the credential store (which answers later).
    static SettingsSources read(const QProcessEnvironment &environment, QString configFile);
};

// The settings the program runs on.
struct Settings {
    enum class Source { none, environment, runOnly, configFile, credentialStore };

    QString serverBaseUrl;
    QString apiToken;
    // The SHA-256 digest of the certificate trusted for the server's host and port; empty when
    // the system's trust applies.
    QByteArray certificateSha256;
    Source urlSource = Source::none;
    Source tokenSource = Source::none;
    // A token is saved on this computer, but for another server (or, saved by an earlier version,
    // for none that is known): it is not used here.
    bool storedTokenElsewhere = false;
    // Empty when both settings are usable; otherwise what is wrong and where to fix it.
    // Never contains the token.
    QString problem;

    bool isValid() const { return problem.isEmpty(); }
    // The pin for the server's host and port, when one is set and the URL is https.
    std::optional<CertificatePin> pin() const;
    // What every client is made from.
    Connection connection() const { return Connection::resolve(serverBaseUrl, apiToken, pin(), problem); }

    // config.json is refused beyond this size.
    static constexpr qint64 maxConfigFileSize = 64 * 1024;

    static QString configFilePath();
    // Each value from the first source that sets it; the pin comes with the URL it belongs to,
    // unless the environment sets one.
    static Settings resolve(const SettingsSources &sources);

    // config.json as a layer; a problem (unreadable, too large, not an object, a value that is not
    // text) goes to problem.
    static SettingsLayer readConfigFile(const QString &path, QString *problem);
    // Stores the URL and its pin (none removes it) in config.json and removes any token from it,
    // keeping whatever else the file holds. Throws PlatformFailure when the file cannot be written.
    static void writeConnection(const QString &path, const QString &serverBaseUrl,
                                const QByteArray &certificateSha256);
    // Removes the URL, its pin and any token from config.json.
    static void forgetConnection(const QString &path);

    // Why the value cannot be used, or an empty text. Plain http is allowed only to a loopback
    // host, because every request carries the token.
    static QString checkServerUrl(const QString &url);
    static bool isValidToken(const QString &token);
};
