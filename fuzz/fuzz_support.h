#pragma once

#include "fuzz_check.h"

#include <QByteArray>

#include <cstdint>

// The input as bytes.
inline QByteArray fuzzBytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Splits the input at its first LF: a short header-like field, then the rest.
inline std::pair<QByteArray, QByteArray> splitFirstLine(const QByteArray &bytes)
{
    const qsizetype lf = bytes.indexOf('\n');
    if (lf < 0)
        return {bytes, {}};
    return {bytes.left(lf), bytes.mid(lf + 1)};
}
