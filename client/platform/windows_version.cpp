/*
 * Asks Windows for the executable's path, loads its version block into memory and looks up the
 * product version there; a step that fails yields an empty string.
 */
#include "windows_version.h"

#include <qt_windows.h>

#include <vector>

// ProductVersion from the executable's own version resource, in its first translation.
QString productVersionFromResource()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
    // A length equal to the buffer size means the path was cut short.
    if (length == 0 || length >= std::size(path))
        return QString();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0)
        return QString();
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(path, 0, size, data.data()))
        return QString();
    struct Translation {
        WORD language;
        WORD codePage;
    };
    // VerQueryValueW points this into data, as it does value below, so data must live until the
    // text is copied into the QString.
    Translation *translations = nullptr;
    UINT translationBytes = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translations),
                        &translationBytes)
        || translationBytes < sizeof(Translation))
        return QString();
    // The table name is four hex digits each, zero-padded: language 0x0409 with code page 0x04b0
    // gives "040904b0".
    const QString key = QStringLiteral("\\StringFileInfo\\%1%2\\ProductVersion")
                            .arg(translations[0].language, 4, 16, QLatin1Char('0'))
                            .arg(translations[0].codePage, 4, 16, QLatin1Char('0'));
    wchar_t *value = nullptr;
    UINT valueLength = 0;
    if (!VerQueryValueW(data.data(), reinterpret_cast<LPCWSTR>(key.utf16()), reinterpret_cast<void **>(&value),
                        &valueLength)
        || valueLength == 0)
        return QString();
    // The length counts the terminating zero.
    return QString::fromWCharArray(value, int(valueLength) - 1);
}
