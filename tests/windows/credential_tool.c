/* Puts, looks up and removes a generic credential of the Windows Credential Manager, for checking
 * under wine what the uninstaller does with Velmor's stored token (wine has no cmdkey). Built by
 * scripts/windows/installer-check.sh with the mingw-w64 compiler alone:
 *   x86_64-w64-mingw32-gcc-posix -municode -static -o credential_tool.exe credential_tool.c -ladvapi32
 *
 *   credential_tool write TARGET USER SECRET   exit 0 when stored
 *   credential_tool has TARGET SECRET          exit 0 when TARGET holds SECRET, 1 when there is no
 *                                              TARGET, 3 when it holds something else
 *   credential_tool delete TARGET              exit 0 when removed or not there
 * Any other failure: exit 2 with the Windows error code on stderr. The secret is stored as the
 * bytes of its UTF-8 text, as QtKeychain stores a password.
 */
#include <windows.h>
#include <wincred.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static int failed(const wchar_t *what)
{
    fwprintf(stderr, L"credential_tool: %ls failed: error %lu\n", what, (unsigned long)GetLastError());
    return 2;
}

/* The UTF-8 bytes of TEXT in BUFFER (SIZE bytes); their count, or -1. */
static int utf8(const wchar_t *text, char *buffer, int size)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, size, NULL, NULL);
    return n > 0 ? n - 1 : -1;
}

int wmain(int argc, wchar_t **argv)
{
    char secret[1024];
    if (argc == 5 && wcscmp(argv[1], L"write") == 0) {
        int length = utf8(argv[4], secret, sizeof secret);
        if (length < 0)
            return failed(L"encoding the secret");
        CREDENTIALW credential;
        memset(&credential, 0, sizeof credential);
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = argv[2];
        credential.UserName = argv[3];
        credential.CredentialBlobSize = (DWORD)length;
        credential.CredentialBlob = (LPBYTE)secret;
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        return CredWriteW(&credential, 0) ? 0 : failed(L"CredWriteW");
    }
    if (argc == 4 && wcscmp(argv[1], L"has") == 0) {
        PCREDENTIALW credential = NULL;
        if (!CredReadW(argv[2], CRED_TYPE_GENERIC, 0, &credential))
            return GetLastError() == ERROR_NOT_FOUND ? 1 : failed(L"CredReadW");
        int length = utf8(argv[3], secret, sizeof secret);
        int same = length >= 0 && credential->CredentialBlobSize == (DWORD)length
            && memcmp(credential->CredentialBlob, secret, (size_t)length) == 0;
        CredFree(credential);
        return same ? 0 : 3;
    }
    if (argc == 3 && wcscmp(argv[1], L"delete") == 0) {
        if (CredDeleteW(argv[2], CRED_TYPE_GENERIC, 0) || GetLastError() == ERROR_NOT_FOUND)
            return 0;
        return failed(L"CredDeleteW");
    }
    fwprintf(stderr, L"usage: credential_tool write TARGET USER SECRET | has TARGET SECRET | delete TARGET\n");
    return 2;
}
