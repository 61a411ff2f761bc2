#pragma once

#include <QByteArray>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

// A broken property is a finding like a crash: report it and abort, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
