#include "windows_window.h"

#include <QGuiApplication>
#include <QOperatingSystemVersion>
#include <QPlatformSurfaceEvent>
#include <QWindow>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <dwmapi.h>
#endif

namespace WindowsWindow {

int darkTitleBarAttribute(int build)
{
    if (build >= 18985)
        return 20;
    if (build >= 17763)
        return 19;
    return 0;
}

#ifdef Q_OS_WIN
namespace {
// A window property (SetProp) on each of Velmor's top-level windows. Another start of the program
// looks for it among the windows of this desktop; no other program sets it.
constexpr wchar_t windowMark[] = L"Velmor.MainWindow";

void useDarkTitleBar(HWND window)
{
    const int attribute = darkTitleBarAttribute(QOperatingSystemVersion::current().microVersion());
    if (attribute == 0)
        return;
    const BOOL dark = TRUE;
    // Fails harmlessly where DWM does not know the attribute; the frame then stays light.
    DwmSetWindowAttribute(window, DWORD(attribute), &dark, sizeof dark);
}

// Handles each native window as Windows creates it: the surface event comes before the window
// is first shown, so the frame is dark from its first frame.
class WindowWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() != QEvent::PlatformSurface)
            return QObject::eventFilter(object, event);
        // Only the application's own windows: Qt keeps helper windows (the hidden one behind an
        // offscreen surface, for OpenGL) out of the list of top-level windows.
        auto *window = qobject_cast<QWindow *>(object);
        if (!window || !window->handle() || !QGuiApplication::topLevelWindows().contains(window))
            return QObject::eventFilter(object, event);
        const HWND handle = reinterpret_cast<HWND>(window->winId());
        switch (static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType()) {
        case QPlatformSurfaceEvent::SurfaceCreated:
            useDarkTitleBar(handle);
            SetPropW(handle, windowMark, reinterpret_cast<HANDLE>(1));
            break;
        case QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed:
            RemovePropW(handle, windowMark);
            break;
        }
        return QObject::eventFilter(object, event);
    }
};

BOOL CALLBACK findMarkedWindow(HWND window, LPARAM result)
{
    // Shown (a minimised window counts), not one that is hidden or being closed.
    if (GetPropW(window, windowMark) == nullptr || !IsWindowVisible(window))
        return TRUE;
    *reinterpret_cast<HWND *>(result) = window;
    return FALSE;
}
} // namespace

void watchWindows(QGuiApplication &application)
{
    application.installEventFilter(new WindowWatcher(&application));
}

bool activateRunningWindow()
{
    HWND window = nullptr;
    EnumWindows(findMarkedWindow, reinterpret_cast<LPARAM>(&window));
    if (!window)
        return false;
    if (IsIconic(window))
        ShowWindow(window, SW_RESTORE);
    // Allowed: this process was just started by the user, so Windows lets it hand the foreground
    // on; a window it may not raise flashes in the taskbar instead.
    SetForegroundWindow(window);
    return true;
}
#else
void watchWindows(QGuiApplication &)
{
}

bool activateRunningWindow()
{
    return false;
}
#endif

} // namespace WindowsWindow
