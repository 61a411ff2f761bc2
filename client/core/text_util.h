#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// Raised for bytes that are not valid in the charset they claim to be in.
class FormatException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Trims the white space the composer and the authenticator code drop at both ends
// (a wider set than QString::trimmed, which misses U+0085, U+00A0, U+FEFF and friends).
QString trimWhiteSpace(const QString &text);
bool isWhiteSpaceOnly(const QString &text);

// Strict UTF-8: malformed bytes raise FormatException instead of turning into U+FFFD.
QString decodeUtf8Strict(const QByteArray &bytes);

// Turns a whole reply body into text by the charset of its Content-Type: application/json
// without a charset is UTF-8; UTF-8, ISO-8859-1 and US-ASCII are known under their registered
// names and aliases; anything else (no header, no charset, an unknown one) is read as Latin-1.
// Malformed input for the charset, or a Content-Type that cannot be parsed, raises
// FormatException.
QString decodeByContentType(const QByteArray &body, const QByteArray &contentType);

// Decodes UTF-8 that arrives in arbitrary chunks, with the same outcome however the bytes are
// cut: a character split across chunks waits for its end, a U+FEFF is kept wherever it stands,
// and malformed or truncated input raises FormatException naming the byte where the bad
// sequence begins.
class Utf8StreamDecoder {
public:
    // The text of every complete character so far. On a malformed sequence it gives the text
    // before it, so the caller can use that first; check(), and any later call, then throws.
    QString decode(const QByteArray &chunk);
    // Throws the failure of a malformed sequence met so far, if any.
    void check() const;
    // The stream has ended: a malformed sequence or an incomplete trailing character is an error.
    void finish();

private:
    QByteArray m_pending;
    qint64 m_offset = 0; // of the first pending byte in the whole stream
    std::optional<qint64> m_malformedAt;
};

// Splits a text stream into lines at LF, CR LF or a lone CR, across chunk boundaries.
class LineSplitter {
public:
    QStringList feed(const QString &text);
    // The last line, if the stream did not end with a line end.
    QStringList finish();

private:
    QString m_current;
    bool m_afterCr = false;
};
