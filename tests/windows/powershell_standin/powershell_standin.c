/* Stand-in for powershell.exe under wine. Writes a UTF-8 record of its start to the file named
 * by VELMOR_STANDIN_RECORD (else "standin-record.txt" beside the executable):
 *   commandline: the raw command line as the process received it
 *   argv[i]: each argument as the C runtime split it
 *   stdin/stdout/stderr: what the standard handles are (a detached start has none or NUL)
 *   script: size, carriage returns, non-ASCII bytes and whether it ends with a line feed
 *   started marker: written, as the updater script's first act, beside the archive; not written
 *     when VELMOR_STANDIN_SILENT is set, as a script that policy or security software stopped
 *   waited: the exit code of the process named by the seventh argument, once it has ended
 * The arguments: -NoProfile -NonInteractive -ExecutionPolicy Bypass -File <script> <process id>
 * <archive> <install folder> <executable name> <SHA-256> <build>.
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static FILE *out;

static void put(const wchar_t *label, const wchar_t *text)
{
    char buffer[8192];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
    if (n <= 0)
        strcpy(buffer, "?");
    fprintf(out, "%ls%s\n", label, buffer);
    fflush(out);
}

static const char *handleKind(DWORD which)
{
    HANDLE handle = GetStdHandle(which);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE)
        return "none";
    switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR: {
        DWORD mode;
        return GetConsoleMode(handle, &mode) ? "console" : "character device (NUL)";
    }
    case FILE_TYPE_DISK: return "file";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
    }
}

static void describeScript(const wchar_t *path)
{
    FILE *script = _wfopen(path, L"rb");
    if (!script) {
        fprintf(out, "script: cannot open\n");
        return;
    }
    long size = 0, carriageReturns = 0, nonAscii = 0, lines = 0;
    int c, last = -1;
    while ((c = fgetc(script)) != EOF) {
        ++size;
        if (c == '\r') ++carriageReturns;
        if (c > 127) ++nonAscii;
        if (c == '\n') ++lines;
        last = c;
    }
    fclose(script);
    fprintf(out, "script: %ld bytes, %ld lines, %ld carriage returns, %ld non-ASCII bytes, %s\n", size, lines,
            carriageReturns, nonAscii, last == '\n' ? "ends with a line feed" : "does not end with a line feed");
}

int wmain(int argc, wchar_t **argv)
{
    wchar_t recordPath[MAX_PATH * 2];
    DWORD length = GetEnvironmentVariableW(L"VELMOR_STANDIN_RECORD", recordPath, MAX_PATH * 2);
    if (length == 0 || length >= MAX_PATH * 2) {
        length = GetModuleFileNameW(NULL, recordPath, MAX_PATH);
        wchar_t *slash = wcsrchr(recordPath, L'\\');
        if (!slash)
            return 2;
        wcscpy(slash + 1, L"standin-record.txt");
    }
    out = _wfopen(recordPath, L"wb");
    if (!out)
        return 2;

    put(L"commandline: ", GetCommandLineW());
    fprintf(out, "argc: %d\n", argc - 1);
    for (int i = 1; i < argc; ++i) {
        wchar_t label[32];
        swprintf(label, 32, L"argv[%d]: ", i);
        put(label, argv[i]);
    }
    wchar_t folder[MAX_PATH * 2];
    if (GetCurrentDirectoryW(MAX_PATH * 2, folder))
        put(L"working folder: ", folder);
    wchar_t temp[MAX_PATH * 2];
    if (GetEnvironmentVariableW(L"TEMP", temp, MAX_PATH * 2))
        put(L"TEMP: ", temp);
    fprintf(out, "stdin: %s\nstdout: %s\nstderr: %s\n", handleKind(STD_INPUT_HANDLE), handleKind(STD_OUTPUT_HANDLE),
            handleKind(STD_ERROR_HANDLE));
    fprintf(out, "console window: %s\n", GetConsoleWindow() ? "yes" : "none");
    if (argc > 6)
        describeScript(argv[6]);
    if (argc > 8) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(argv[8], GetFileExInfoStandard, &data))
            fprintf(out, "archive: %lu bytes\n", (unsigned long)data.nFileSizeLow);
        else
            fprintf(out, "archive: missing\n");
    }
    fflush(out);

    /* Like the updater's first act: say it has started, in the marker beside the archive, which
     * Velmor waits for before it ends: "started<TAB><process id><TAB><build>\n", made only where
     * none is. */
    wchar_t silent[8];
    if (GetEnvironmentVariableW(L"VELMOR_STANDIN_SILENT", silent, 8) > 0) {
        fprintf(out, "started marker: not written (silent)\n");
        fflush(out);
    } else if (argc > 12) {
        wchar_t marker[MAX_PATH * 2];
        wcsncpy(marker, argv[8], MAX_PATH * 2 - 1);
        marker[MAX_PATH * 2 - 1] = 0;
        wchar_t *slash = wcsrchr(marker, L'\\');
        if (slash && (size_t)(slash + 1 - marker) + 32 < MAX_PATH * 2) {
            wcscpy(slash + 1, L"corvane-update-started.txt");
            HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
            if (file != INVALID_HANDLE_VALUE) {
                char line[128];
                int n = snprintf(line, sizeof line, "started\t%ls\t%ls\n", argv[7], argv[12]);
                DWORD written = 0;
                WriteFile(file, line, (DWORD)n, &written, NULL);
                CloseHandle(file);
                fprintf(out, "started marker: written\n");
            } else {
                fprintf(out, "started marker: place taken (error %lu)\n", (unsigned long)GetLastError());
            }
        }
        fflush(out);
    }

    /* Like the updater's next step: wait for the program that started us to end. */
    if (argc > 7) {
        DWORD pid = (DWORD)wcstoul(argv[7], NULL, 10);
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!process) {
            fprintf(out, "waited: process %lu was already gone\n", (unsigned long)pid);
        } else {
            DWORD waited = WaitForSingleObject(process, 120000);
            DWORD code = 0;
            if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code))
                fprintf(out, "waited: process %lu ended with exit code %lu\n", (unsigned long)pid, (unsigned long)code);
            else
                fprintf(out, "waited: process %lu still running after 120 s\n", (unsigned long)pid);
            CloseHandle(process);
        }
    }
    fprintf(out, "done\n");
    fclose(out);
    return 0;
}
