#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class DialogState;

// The platform could not read the clipboard.
class ClipboardFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A platform service failed (no temporary folder, a program that cannot be started, a file that
// cannot be written). Its text names what failed and is fit to show.
class PlatformFailure : public std::runtime_error {
public:
    explicit PlatformFailure(const QString &message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// A program to start was not found on the search path.
class ProgramNotFound : public PlatformFailure {
public:
    using PlatformFailure::PlatformFailure;
};

// The credential store did not do what was asked. Each kind has its own plain text, which
// what() gives (followed by the store's own detail for a failure).
class CredentialStoreUnavailable : public PlatformFailure {
public:
    enum class Kind {
        locked,       // the store (a keyring) is locked: its entries can be neither read nor changed
        accessDenied, // the store, or the user asked by it, refused this program
        noStore,      // none is installed or running
        failed,       // any other failure
    };
    explicit CredentialStoreUnavailable(Kind kind, const QString &detail = QString())
        : PlatformFailure(describe(kind, detail))
        , m_kind(kind)
    {
    }
    Kind kind() const { return m_kind; }
    static QString describe(Kind kind, const QString &detail = QString());

private:
    Kind m_kind;
};

struct TimeLimits {
    std::chrono::milliseconds chatHead{std::chrono::seconds(120)};
    std::chrono::milliseconds trainSession{std::chrono::seconds(15)};
    std::chrono::milliseconds trainExample{std::chrono::seconds(600)};
    std::chrono::milliseconds updateCheck{std::chrono::seconds(15)};
    std::chrono::milliseconds downloadHead{std::chrono::seconds(20)};
    // Once the archive's body has begun: the longest wait for its next bytes.
    std::chrono::milliseconds downloadStall{std::chrono::seconds(60)};
    // From the start of the updater until its script says it runs (PowerShell may start slowly
    // while security software looks at it).
    std::chrono::milliseconds updaterStart{std::chrono::seconds(45)};
    std::chrono::milliseconds updateInterval{std::chrono::seconds(900)};
    std::chrono::milliseconds noticeDuration{std::chrono::seconds(4)};
    // A reply's render that takes at least this long makes the next one wait for three times as
    // long, so showing a reply never takes more than about a quarter of the UI thread.
    std::chrono::milliseconds slowRender{2};
};

// Everything the program needs from the machine it runs on goes through this one seam, so tests
// can substitute time limits, the log, dialogs, the clipboard, files, processes and the exit.
class Platform {
public:
    virtual ~Platform() = default;

    virtual TimeLimits timeLimits() const { return {}; }
    // One line on the debug log. Never pass secrets here.
    virtual void debugLog(const QString &line);

    // The running executable's product version, "X.Y.Z+B". On Windows it is read from the
    // executable's version resource; elsewhere it is compiled in.
    virtual QString productVersion() const;
    // The part after the first "+" of the product version; empty when there is none.
    QString buildNumber() const;
    // Replaces the compiled-in product version where no version resource is read (an executable
    // built with another version than its library).
    static void setBuiltInProductVersion(const QString &version);

    // Shows a modal dialog for the given state; the dialog closes through the state. By default
    // it goes to the presenter the UI layer set (the QML layer's DialogPresenter).
    virtual void showDialog(DialogState *dialog);
    static void setDialogPresenter(std::function<void(DialogState *)> presenter);
    // The clipboard as plain text: no value when it holds no text; ClipboardFailure when the
    // platform cannot read it.
    virtual QCoro::Task<std::optional<QString>> clipboardText();
    // Puts plain text on the clipboard.
    virtual void setClipboardText(const QString &text);
    // Opens a web or mail link in the user's browser or mail program.
    virtual void openUrl(const QUrl &url);

    // The API token's entry in the system's credential store (Windows Credential Manager, the
    // Secret Service on Linux), under the service "Velmor" (on Windows the generic credential
    // "Velmor/apiToken"): an opaque text that the caller forms (see StoredToken). No value when
    // none is stored; each throws CredentialStoreUnavailable when the store does not do it, a
    // locked keyring included (never "nothing stored" for an entry that is there but locked).
    // Deleting an entry that is not there is no failure; one that is still there afterwards is.
    // Never log what these carry.
    virtual QCoro::Task<std::optional<QString>> storedToken();
    virtual QCoro::Task<> storeToken(QString token);
    virtual QCoro::Task<> deleteStoredToken();
    // Windows: the entry under the name an earlier Velmor used, the bare "apiToken", which
    // QtKeychain shares with every program that uses that key, so it may be another program's.
    // No value when there is none or it cannot be read, and on other systems. The caller judges
    // whose it is (StoredToken::isOwnEntry) and moves only Velmor's own: stored under Velmor's
    // name, then removed from the shared one. Neither changes another program's entry.
    virtual QCoro::Task<std::optional<QString>> earlierStoredToken();
    virtual QCoro::Task<> moveEarlierStoredToken(QString entry);

    // The user's temporary folder, as an absolute path; PlatformFailure when there is none.
    virtual QString tempDirectory() const;
    // The absolute path of the running executable, with links resolved.
    virtual QString executablePath() const;
    virtual qint64 processId() const;
    // Which releases fit this program ("windows", "linux", ...) and which interpreter runs the
    // updater script here: Windows PowerShell on Windows, by its absolute path under the system
    // folder, PowerShell 7 elsewhere.
    virtual QString updatePlatform() const;
    virtual QString updaterInterpreter() const;
    // The publisher's Ed25519 public key (32 raw bytes) that releases must be signed with; empty
    // for a build made without one.
    virtual QByteArray updatePublisherKey() const;
    // Starts a program detached from this one: an absolute path as it is, a bare name found on
    // the search path only (never in the current folder), with this program's environment (TEMP
    // added when the environment has none), no standard streams, not waited for. It works in the
    // Windows system folder on Windows, elsewhere in this program's working folder. Each argument arrives exactly
    // as given. Throws ProgramNotFound or PlatformFailure.
    virtual void startDetached(const QString &program, const QStringList &arguments);
    // Ends the program with this exit code once control is back in the event loop.
    virtual void exitProcess(int code);

    static Platform &instance();
    // Replaces the platform for the rest of the process (tests); returns the previous one.
    static std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform);
};
