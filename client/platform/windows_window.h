#pragma once

class QGuiApplication;

// Velmor's top-level windows on Windows: the dark frame, and the window a second start of the
// program brings to the front. Everything here does nothing on other systems.
namespace WindowsWindow {

// The DWM window attribute that turns the title bar dark on this Windows build
// (DWMWA_USE_IMMERSIVE_DARK_MODE): 20 from Windows 10 20H1 on (build 18985 and later, Windows 11
// included), 19 on the builds before it that have a dark frame (1809 to 1909, from build 17763),
// 0 for older builds, which have none.
int darkTitleBarAttribute(int build);

// From now on, every top-level window of this program gets the dark frame as soon as its native
// window exists (before it is first shown), and carries a mark by which another start of the
// program finds it.
void watchWindows(QGuiApplication &application);

// Brings the marked window of another Velmor running in this session to the front, restored if it
// was minimised. False when there is none (yet, or no more).
bool activateRunningWindow();

} // namespace WindowsWindow
