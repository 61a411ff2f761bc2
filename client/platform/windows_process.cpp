#include "windows_process.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace WindowsProcess {

bool restrictDllSearch()
{
#ifdef Q_OS_WIN
    // The default search order for every later LoadLibrary without a path; then the current
    // folder is also taken out of the order LoadLibrary keeps for older callers.
    const bool restricted = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    const bool noCurrentFolder = SetDllDirectoryW(L"");
    return restricted && noCurrentFolder;
#else
    return true;
#endif
}

bool claimSingleInstance(const std::function<bool()> &showRunning, std::chrono::milliseconds wait)
{
#ifdef Q_OS_WIN
    // Owned by this thread, the main one, until the process ends: Windows then releases it.
    // "Local\" keeps it to this session, so each signed-in user has their own. The handle stays
    // open on purpose.
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, singleInstanceMutex);
    if (!mutex || GetLastError() != ERROR_ALREADY_EXISTS)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
        if (showRunning())
            break;
        // Ownership passes to a waiter when the holder ends (abandoned) or lets it go.
        const DWORD waited = WaitForSingleObject(mutex, 100);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    CloseHandle(mutex);
    return false;
#else
    Q_UNUSED(showRunning);
    Q_UNUSED(wait);
    return true;
#endif
}

} // namespace WindowsProcess
