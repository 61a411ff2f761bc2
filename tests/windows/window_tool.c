/* Looks at and acts on the top-level windows of the wine session for the Windows checks, since
 * nothing on the Linux side sees Windows' own view of them (which is minimised, which is in
 * front).
 *
 *   window_tool find TITLE     prints the handle of each visible top-level window with exactly
 *                              that title, one a line (none: prints nothing)
 *   window_tool minimize HWND  minimises that window
 *   window_tool state HWND     prints "minimized" or "restored", then "foreground" or
 *                              "background"
 * Exit code 0, 1 for a handle that is no window, 2 for wrong arguments. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

static BOOL CALLBACK visit(HWND window, LPARAM title)
{
    wchar_t text[512];
    if (IsWindowVisible(window) && GetWindow(window, GW_OWNER) == NULL && GetWindowTextW(window, text, 512) > 0
        && wcscmp(text, (const wchar_t *)title) == 0)
        printf("%p\n", (void *)window);
    return TRUE;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
        return 2;
    if (wcscmp(argv[1], L"find") == 0) {
        EnumWindows(visit, (LPARAM)argv[2]);
        return 0;
    }
    HWND window = (HWND)(ULONG_PTR)wcstoull(argv[2], NULL, 16);
    if (!IsWindow(window))
        return 1;
    if (wcscmp(argv[1], L"minimize") == 0) {
        ShowWindow(window, SW_MINIMIZE);
        return 0;
    }
    if (wcscmp(argv[1], L"state") == 0) {
        printf("%s %s\n", IsIconic(window) ? "minimized" : "restored",
               GetForegroundWindow() == window ? "foreground" : "background");
        return 0;
    }
    return 2;
}
