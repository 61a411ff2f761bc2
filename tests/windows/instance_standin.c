/* Stands in for a running Velmor while scripts/windows/installer-check.sh checks that the
 * installer and the uninstaller leave a running Velmor alone. Built there with the mingw-w64
 * compiler alone:
 *   x86_64-w64-mingw32-gcc-posix -municode -static -o instance_standin.exe instance_standin.c
 *
 *   instance_standin READY STOP [--no-mutex]
 *
 * Holds the mutex every running Velmor holds (Local\VelmorSingleInstance), unless --no-mutex
 * (a release from before that mutex, which only its locked executable gives away), then creates
 * the file READY and runs until the file STOP exists. Exit code 2 when the mutex or READY cannot
 * be made.
 */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && wcscmp(argv[3], L"--no-mutex") != 0)) {
        fwprintf(stderr, L"usage: instance_standin READY STOP [--no-mutex]\n");
        return 2;
    }
    if (argc == 3 && !CreateMutexW(NULL, FALSE, L"Local\\VelmorSingleInstance")) {
        fwprintf(stderr, L"instance_standin: CreateMutexW failed: error %lu\n", (unsigned long)GetLastError());
        return 2;
    }
    HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (ready == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"instance_standin: cannot create %ls: error %lu\n", argv[1], (unsigned long)GetLastError());
        return 2;
    }
    CloseHandle(ready);
    while (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES)
        Sleep(50);
    return 0;
}
