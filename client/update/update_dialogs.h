#pragma once

#include "dialogs.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

struct AppRelease;

// How far one download has come, as a fraction. Listeners hear of a change only: the download
// reports after every chunk, and most chunks leave the value where it was.
class UpdateProgressValue : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the update flow for one download")
    Q_PROPERTY(double value READ value NOTIFY valueChanged)

public:
    explicit UpdateProgressValue(QObject *parent = nullptr);

    double value() const { return m_value; }
    void setValue(double value);

    // The download's callback: fractions outside 0 to 1 (a longer body than announced, a
    // negative size) are limited to that range before they are shown.
    std::function<void(double)> reporter();

Q_SIGNALS:
    void valueChanged();

private:
    double m_value = 0.0;
};

// "Update available": offers one release; "Update" gives true, "Later" false, and closing it
// any other way gives nothing.
class UpdateOfferDialog : public DialogState {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the flow that opens the dialog")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString content READ content CONSTANT)

public:
    explicit UpdateOfferDialog(const AppRelease &release, QObject *parent = nullptr);

    QString title() const { return QStringLiteral("Update available"); }
    QString content() const { return m_content; }

    Q_INVOKABLE void later() { choose(false); }
    Q_INVOKABLE void accept() { choose(true); }

    std::optional<bool> result() const { return m_result; }

private:
    void choose(bool install);

    QString m_content;
    std::optional<bool> m_result;
};

// "Downloading update": shows a progress value that the flow owns. The user cannot close it;
// the flow does, when the download and installation have ended.
class UpdateProgressDialog : public DialogState {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the flow that opens the dialog")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(UpdateProgressValue *progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(double fraction READ fraction NOTIFY progressChanged)
    Q_PROPERTY(bool indeterminate READ indeterminate NOTIFY progressChanged)
    Q_PROPERTY(QString percentText READ percentText NOTIFY progressChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)

public:
    explicit UpdateProgressDialog(UpdateProgressValue *progress, QObject *parent = nullptr);

    QString title() const { return QStringLiteral("Downloading update"); }
    // Null once the flow has released the value (the view may outlive it by a moment).
    UpdateProgressValue *progress() const { return m_progress.data(); }
    double fraction() const { return m_progress ? m_progress->value() : 0.0; }
    // Nothing has arrived yet: the bar shows activity without a position.
    bool indeterminate() const { return fraction() == 0.0; }
    // The value in whole percent, halves rounded away from zero: "0%" first, "100%" at the end.
    QString percentText() const;

    // What is being fetched, in bytes that will really cross the network: only the changes, or
    // the full update (and why, when the changes could not be used). Empty until known.
    QString status() const { return m_status; }
    void setStatus(const QString &status);

    void finish() { close(); }

Q_SIGNALS:
    void progressChanged();
    void statusChanged();

private:
    QPointer<UpdateProgressValue> m_progress;
    QString m_status;
};

// "Update failed": the reason the download or installation did not go through.
class UpdateFailedDialog : public DialogState {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the flow that opens the dialog")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)

public:
    explicit UpdateFailedDialog(QString message, QObject *parent = nullptr);

    QString title() const { return QStringLiteral("Update failed"); }
    QString message() const { return m_message; }

    Q_INVOKABLE void acknowledge() { close(); }

private:
    QString m_message;
};
