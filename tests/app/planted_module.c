/* Stands in for a library someone planted where Velmor might load it: an OpenSSL provider named
 * by a planted openssl.cnf, or a DLL in the current folder. Loading it is all it takes to run its
 * code, so it only proves that it was loaded: it creates the file named by VELMOR_PLANTED_MARKER
 * (with the name of the process that loaded it). It is never a working provider. */
#ifdef _WIN32
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    wchar_t marker[1024];
    DWORD length = GetEnvironmentVariableW(L"VELMOR_PLANTED_MARKER", marker, 1024);
    if (length == 0 || length >= 1024)
        return TRUE;
    HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) {
        char process[1024];
        DWORD size = GetModuleFileNameA(NULL, process, sizeof process);
        DWORD written = 0;
        WriteFile(file, process, size, &written, NULL);
        CloseHandle(file);
    }
    return TRUE;
}
#else
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void planted(void)
{
    const char *marker = getenv("VELMOR_PLANTED_MARKER");
    if (!marker)
        return;
    FILE *file = fopen(marker, "w");
    if (file) {
        fputs("loaded\n", file);
        fclose(file);
    }
}
#endif
