#pragma once

#include <QProcessEnvironment>
#include <QString>

// The two settings the program runs on. They come from the environment
// (VELMOR_SERVER_URL, VELMOR_API_TOKEN) or from config.json in the per-user config folder;
// the environment wins.
struct Settings {
    QString serverBaseUrl;
    QString apiToken;
    // Empty when both settings are usable; otherwise what is wrong and where to fix it.
    // Never contains the token.
    QString problem;

    bool isValid() const { return problem.isEmpty(); }

    static QString configFilePath();
    static Settings load();
    static Settings load(const QProcessEnvironment &environment, const QString &configFile);

    // Why the value cannot be used, or an empty text. Plain http is allowed only to a loopback
    // host, because every request carries the token.
    static QString checkServerUrl(const QString &url);
    static bool isValidToken(const QString &token);
};
