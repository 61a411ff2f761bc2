#pragma once

#include "platform.h"

#include <QPointer>
#include <QStringList>

#include <functional>

// The platform as tests see it: time limits in milliseconds, a log they can read, and files,
// processes and the exit recorded instead of carried out.
class TestPlatform : public Platform {
public:
    TimeLimits limits;
    QStringList log;

    // Dialogs the flows opened, in order; the handler, when set, answers each as it opens.
    QList<QPointer<DialogState>> dialogs;
    std::function<void(DialogState *)> dialogHandler;
    // What the clipboard answers; by default it holds no text.
    std::function<QCoro::Task<std::optional<QString>>()> clipboard;
    // Text put on the clipboard and links opened, in order; neither reaches the desktop.
    QStringList clipboardWrites;
    QList<QUrl> openedUrls;
    // The credential store: what its entry holds, and how it fails when it does (every call
    // then throws that kind and changes nothing). It never reaches the desktop's own store.
    std::optional<QString> keychainToken;
    // The entry under the name an earlier Velmor used, shared with other programs.
    std::optional<QString> earlierKeychainToken;
    std::optional<CredentialStoreUnavailable::Kind> keychainFailure;
    int keychainReads = 0;

    // Show dialogs in the real QML UI instead of recording them.
    bool realDialogs = false;

    // The running program as the update flow sees it.
    QString version = QStringLiteral("1.0.0+10");
    // Empty: no temporary folder (tempDirectory() throws).
    QString temp;
    QString executable = QStringLiteral("/opt/Velmor App/velmor");
    qint64 pid = 4242;
    QString platformName = QStringLiteral("windows");
    QString interpreter = QStringLiteral("powershell.exe");
    QByteArray publisherKey;

    struct Started {
        QString program;
        QStringList arguments;
    };
    // Programs started detached, in order. When startFailure is set, starting throws it instead.
    QList<Started> started;
    std::function<void(const QString &program)> startFailure;
    // Plays the program once it is started (an updater that says it runs, or says it cannot).
    std::function<void(const Started &)> whenStarted;
    // Exit codes asked for, in order; the test process goes on.
    QList<int> exitCodes;

    TimeLimits timeLimits() const override { return limits; }
    void debugLog(const QString &line) override { log.append(line); }
    void showDialog(DialogState *dialog) override;
    QCoro::Task<std::optional<QString>> clipboardText() override;
    void setClipboardText(const QString &text) override { clipboardWrites.append(text); }
    void openUrl(const QUrl &url) override { openedUrls.append(url); }
    QCoro::Task<std::optional<QString>> storedToken() override;
    QCoro::Task<> storeToken(QString token) override;
    QCoro::Task<> deleteStoredToken() override;
    QCoro::Task<std::optional<QString>> earlierStoredToken() override;
    QCoro::Task<> moveEarlierStoredToken(QString entry) override;
    QString productVersion() const override { return version; }
    QString tempDirectory() const override;
    QString executablePath() const override { return executable; }
    qint64 processId() const override { return pid; }
    QString updatePlatform() const override { return platformName; }
    QString updaterInterpreter() const override { return interpreter; }
    QByteArray updatePublisherKey() const override { return publisherKey; }
    void startDetached(const QString &program, const QStringList &arguments) override;
    void exitProcess(int code) override { exitCodes.append(code); }

    // Installs a fresh test platform for the rest of the process and returns it.
    static TestPlatform &install();
};

// A token of the right form; tests never use a real one.
inline constexpr char testToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
