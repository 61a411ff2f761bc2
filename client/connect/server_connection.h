#pragma once

#include "settings.h"

#include <QObject>
#include <QProcessEnvironment>

#include <QCoroTask>

// The settings the program runs on, kept up to date with their sources: the environment,
// what was entered for this run only, config.json and the credential store. Saving and
// forgetting a connection go through here; every change emits changed().
class ServerConnection : public QObject {
    Q_OBJECT

public:
    ServerConnection(QProcessEnvironment environment, QString configFile, QObject *parent = nullptr);

    const Settings &settings() const { return m_settings; }
    // False while the credential store is being asked for the token.
    bool loaded() const { return m_loaded; }
    // Why the credential store last failed (locked, refused, absent, broken), or empty: shown in
    // the form, since a token that cannot be read looks like none saved.
    QString storeProblem() const { return m_storeProblem; }
    bool storeUnavailable() const { return !m_storeProblem.isEmpty(); }
    bool environmentSetsUrl() const { return m_sources.environment.serverBaseUrl.has_value(); }
    bool environmentSetsToken() const { return m_sources.environment.apiToken.has_value(); }
    // Something the app could forget: a URL or pin in config.json, a token in the store or in
    // the file, or values kept for this run.
    bool hasSavedConnection() const;

    // Asks the credential store for the token when no other source gives one. Finishes when
    // the store has answered; a store that does not answer leaves the token unset.
    QCoro::Task<> load();

    // Uses the URL, token and pin from now on. Remembered: the token goes to the credential store,
    // bound to the URL's origin, and only once it is there the URL and pin go to config.json; when
    // the store fails, all three are kept for this run only and config.json is not touched. Not
    // remembered: all three are kept for this run only and nothing is written. Gives a note for
    // the user, empty when everything went where it was meant to. Throws PlatformFailure when
    // config.json cannot be written.
    QCoro::Task<QString> save(QString serverBaseUrl, QString token, QByteArray certificateSha256, bool remember);
    // Removes the token from the store, the URL and pin from config.json and everything kept for
    // this run. The environment is not touched. Gives what could not be removed and why, or an
    // empty text; throws PlatformFailure when config.json cannot be written.
    QCoro::Task<QString> forget();

Q_SIGNALS:
    void changed();

private:
    void resolve();
    void rereadConfigFile();
    void keepForThisRun(const QString &serverBaseUrl, const QString &token, const QByteArray &certificateSha256);
    void afterStoring(const QString &serverBaseUrl, const QString &token, const QByteArray &certificateSha256);
    void afterForgetting(bool tokenRemoved);

    SettingsSources m_sources;
    Settings m_settings;
    bool m_loaded = true;
    QString m_storeProblem;
};
