#pragma once

#include "platform.h"

#include <QPointer>
#include <QStringList>

#include <functional>

// The platform as tests see it: time limits in milliseconds and a log they can read.
class TestPlatform : public Platform {
public:
    TimeLimits limits;
    QStringList log;

    // Dialogs the flows opened, in order; the handler, when set, answers each as it opens.
    QList<QPointer<DialogState>> dialogs;
    std::function<void(DialogState *)> dialogHandler;
    // What the clipboard answers; by default it holds no text.
    std::function<QCoro::Task<std::optional<QString>>()> clipboard;
    // Show dialogs in the real QML UI instead of recording them.
    bool realDialogs = false;

    TimeLimits timeLimits() const override { return limits; }
    void debugLog(const QString &line) override { log.append(line); }
    void showDialog(DialogState *dialog) override;
    QCoro::Task<std::optional<QString>> clipboardText() override;

    // Installs a fresh test platform for the rest of the process and returns it.
    static TestPlatform &install();
};

// A token of the right form; tests never use a real one.
inline constexpr char testToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
