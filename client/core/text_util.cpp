/*
 * Turns reply bytes into text and text into lines, refusing bytes that do not fit their charset
 * instead of replacing them. A Content-Type picks the charset of a whole body, and its UTF-8
 * branch runs through the same incremental decoder that takes chunked input, so both judge bytes
 * alike. That decoder and the line splitter keep state between calls: one instance serves one
 * stream, fed in order, with finish() called after the last piece to settle what is still held
 * back.
 */
#include "text_util.h"

#include <QStringDecoder>

#include <optional>

namespace {
bool isTrimmedSpace(char16_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Length of the UTF-8 sequence a lead byte starts, or 0 for a byte that cannot lead one.
int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    // Continuation bytes (80 to BF), C0 and C1 (which could only start overlong ASCII) and F5
    // upwards.
    return 0;
}

} // namespace

QString trimWhiteSpace(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmedSpace(text.at(begin).unicode()))
        ++begin;
    while (end > begin && isTrimmedSpace(text.at(end - 1).unicode()))
        --end;
    return text.mid(begin, end - begin);
}

bool isWhiteSpaceOnly(const QString &text)
{
    return trimWhiteSpace(text).isEmpty();
}

QString decodeUtf8Strict(const QByteArray &bytes)
{
    Utf8StreamDecoder decoder;
    QString text = decoder.decode(bytes);
    // decode() returns the text before a malformed sequence without throwing; this call raises
    // that failure, or one for a character cut off at the end, so no partial text gets out.
    decoder.finish();
    return text;
}

namespace {
enum class Charset { Utf8, Latin1, Ascii };

std::optional<Charset> knownCharset(QByteArray name)
{
    name = name.trimmed().toLower();
    static const char *const utf8[] = {"utf-8", "utf8", "csutf8"};
    static const char *const latin1[] = {"iso-8859-1", "iso_8859-1", "iso_8859-1:1987", "iso-ir-100", "latin1",
                                         "l1", "ibm819", "cp819", "csisolatin1", "iso8859-1"};
    static const char *const ascii[] = {"us-ascii", "ascii", "iso646-us", "us", "ibm367", "cp367", "csascii",
                                        "ansi_x3.4-1968", "ansi_x3.4-1986", "iso-ir-6", "iso_646.irv:1991"};
    for (const char *candidate : utf8)
        if (name == candidate)
            return Charset::Utf8;
    for (const char *candidate : latin1)
        if (name == candidate)
            return Charset::Latin1;
    for (const char *candidate : ascii)
        if (name == candidate)
            return Charset::Ascii;
    return std::nullopt;
}

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || QByteArray("()<>@,;:\\\"/[]?=").contains(c))
            return false;
    }
    return true;
}

[[noreturn]] void badContentType()
{
    throw FormatException("The reply has an unreadable Content-Type header.");
}
} // namespace

QString decodeByContentType(const QByteArray &body, const QByteArray &contentType)
{
    Charset charset = Charset::Latin1;
    if (!contentType.trimmed().isEmpty()) {
        // media-type = type "/" subtype *( ";" parameter ), parameter values may be quoted.
        const QList<QByteArray> parts = contentType.split(';');
        const QByteArray mediaType = parts.first().trimmed().toLower();
        const qsizetype slash = mediaType.indexOf('/');
        // A missing slash gives -1 and is refused first; a second one, as in "a/b/c", fails
        // because isToken() rejects "/".
        if (slash < 0 || !isToken(mediaType.left(slash)) || !isToken(mediaType.mid(slash + 1)))
            badContentType();
        if (mediaType == "application/json")
            charset = Charset::Utf8;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QByteArray parameter = parts.at(i).trimmed();
            // A trailing or doubled semicolon leaves an empty piece, which is tolerated.
            if (parameter.isEmpty())
                continue;
            const qsizetype equals = parameter.indexOf('=');
            // -1 means there is no equals sign, 0 an empty name.
            if (equals <= 0 || !isToken(parameter.left(equals).trimmed()))
                badContentType();
            QByteArray value = parameter.mid(equals + 1).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            else if (!isToken(value))
                badContentType();
            // Overrides the JSON default even when the name is unknown: application/json;
            // charset=x-foo ends as Latin-1. The last of several charset parameters wins.
            if (parameter.left(equals).trimmed().toLower() == "charset")
                charset = knownCharset(value).value_or(Charset::Latin1);
        }
    }
    switch (charset) {
    case Charset::Utf8:
        return decodeUtf8Strict(body);
    case Charset::Ascii:
        for (qsizetype i = 0; i < body.size(); ++i)
            if (static_cast<unsigned char>(body.at(i)) > 127)
                throw FormatException(QStringLiteral("Invalid US-ASCII data in the reply (byte %1)").arg(i).toStdString());
        return QString::fromLatin1(body);
    case Charset::Latin1:
        break;
    }
    return QString::fromLatin1(body);
}

namespace {
// How a UTF-8 sequence that starts at bytes[i] stands: its length when it is complete and valid,
// 0 when it is malformed, and -1 when it is a valid beginning that the bytes cut short.
int sequenceAt(const QByteArray &bytes, qsizetype i)
{
    const auto lead = static_cast<unsigned char>(bytes.at(i));
    const int length = sequenceLength(lead);
    if (length <= 1)
        return length;
    // The second byte has a narrower range after some leads: this rules out overlong forms,
    // surrogates and code points beyond U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0)
        low = 0xA0;
    else if (lead == 0xED)
        high = 0x9F;
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xF4)
        high = 0x8F;
    // Bytes already present are judged before the missing ones are waited for: E2 82 gives -1, but
    // E0 80 gives 0 without a third byte, since no continuation could make it valid.
    for (int k = 1; k < length; ++k) {
        if (i + k >= bytes.size())
            return -1;
        const auto byte = static_cast<unsigned char>(bytes.at(i + k));
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

QString decodeValid(const QByteArray &bytes)
{
    // Checked already; U+FEFF is text like any other, even where Qt would take it for a BOM.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}
} // namespace

QString Utf8StreamDecoder::decode(const QByteArray &chunk)
{
    // Once a malformed sequence is recorded, later calls throw here before they touch the pending
    // bytes.
    check();
    m_pending += chunk;
    qsizetype valid = 0;
    while (valid < m_pending.size()) {
        const int length = sequenceAt(m_pending, valid);
        if (length == 0) {
            // Stream position, taken before m_offset moves on below.
            m_malformedAt = m_offset + valid;
            break;
        }
        if (length < 0)
            break; // the rest of this character is still on its way
        valid += length;
    }
    // Only whole characters are converted and removed. For the chunks 61 E2 82 and AC, the first
    // call returns "a", keeps E2 82 and sets the offset to 1; the second joins all three bytes,
    // returns the euro sign and sets it to 4.
    const QString text = decodeValid(m_pending.left(valid));
    m_pending.remove(0, valid);
    m_offset += valid;
    return text;
}

void Utf8StreamDecoder::check() const
{
    // Tests whether a position is set, not its value, because 0 is a valid position for a bad
    // first byte.
    if (m_malformedAt)
        throw FormatException(
            QStringLiteral("Invalid UTF-8 data in the reply (near byte %1)").arg(*m_malformedAt).toStdString());
}

void Utf8StreamDecoder::finish()
{
    // Must come first: a malformed sequence also stays in m_pending and would otherwise be
    // reported as a truncated character.
    check();
    if (!m_pending.isEmpty())
        throw FormatException(QStringLiteral("Invalid UTF-8 data in the reply: truncated character at byte %1")
                                  .arg(m_offset)
                                  .toStdString());
}

// A CR ends its line at once, without waiting to see whether an LF follows; the flag outlives the
// call so that LF is dropped later. Feeding "a\r" and then "\nb\n" gives "a", then "b", with no
// empty line between. Blank lines in the text are kept as empty strings.
QStringList LineSplitter::feed(const QString &text)
{
    QStringList lines;
    for (const QChar c : text) {
        if (m_afterCr) {
            m_afterCr = false;
            if (c == u'\n')
                continue; // the LF of a CR LF pair
        }
        if (c == u'\n' || c == u'\r') {
            lines.append(m_current);
            m_current.clear();
            m_afterCr = (c == u'\r');
        } else {
            m_current.append(c);
        }
    }
    return lines;
}

QStringList LineSplitter::finish()
{
    QStringList lines;
    // Text that ended with a line end leaves nothing here, so no extra empty line is added.
    if (!m_current.isEmpty())
        lines.append(m_current);
    m_current.clear();
    return lines;
}
