#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

class DialogState;

// The platform could not read the clipboard.
class ClipboardFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Everything the program needs from the machine it runs on goes through this one seam, so
// tests can substitute time limits, the log and (later) dialogs, clipboard and processes.
struct TimeLimits {
    std::chrono::milliseconds chatHead{std::chrono::seconds(120)};
    std::chrono::milliseconds trainSession{std::chrono::seconds(15)};
    std::chrono::milliseconds trainExample{std::chrono::seconds(600)};
    std::chrono::milliseconds updateCheck{std::chrono::seconds(15)};
    std::chrono::milliseconds downloadHead{std::chrono::seconds(20)};
    std::chrono::milliseconds updateInterval{std::chrono::seconds(900)};
    std::chrono::milliseconds noticeDuration{std::chrono::seconds(4)};
};

class Platform {
public:
    virtual ~Platform() = default;

    virtual TimeLimits timeLimits() const { return {}; }
    // One line on the debug log. Never pass secrets here.
    virtual void debugLog(const QString &line);
    virtual int buildNumber() const;

    // Shows a modal dialog for the given state; the dialog closes through the state. The
    // production platform hands it to the QML layer (DialogPresenter).
    virtual void showDialog(DialogState *dialog);
    // The clipboard as plain text: no value when it holds no text; ClipboardFailure when the
    // platform cannot read it.
    virtual QCoro::Task<std::optional<QString>> clipboardText();

    static Platform &instance();
    // Replaces the platform for the rest of the process (tests); returns the previous one.
    static std::unique_ptr<Platform> install(std::unique_ptr<Platform> platform);
};
