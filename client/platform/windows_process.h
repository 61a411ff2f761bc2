#pragma once

#include <chrono>
#include <functional>

// Process-wide settings Velmor makes at the very top of main on Windows. Each does nothing on
// other systems.
namespace WindowsProcess {

// Windows looks for the DLLs this process loads by name only in the program's own folder and in
// System32: never in the current folder (which may be Downloads, or a folder another user can
// write), nor on PATH. Call it before anything loads a library. False when Windows refused.
bool restrictDllSearch();

// The name of the mutex that marks a running Velmor in this session (per user): the installer,
// the uninstaller and the updater look for it.
inline constexpr wchar_t singleInstanceMutex[] = L"Local\\VelmorSingleInstance";

// Takes the single-instance mutex and holds it until the process ends: true, this process is the
// one Velmor of the session (also when that cannot be told: the mutex cannot be made). While
// another Velmor holds it, `showRunning` is tried every tenth of a second until it reports that
// it brought that one's window forward: false, this process should end. A Velmor that is ending
// has no window any more; when it lets the mutex go within `wait`, this process takes it (true).
bool claimSingleInstance(const std::function<bool()> &showRunning, std::chrono::milliseconds wait);

} // namespace WindowsProcess
