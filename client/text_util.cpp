/*
 * Trims text, decodes UTF-8 strictly and splits text into lines. The decoder and the splitter take
 * input in chunks and keep what a chunk leaves unfinished, so one object serves one stream, in
 * order, and finish() has to follow the last chunk. Bad bytes end in a FormatException.
 */
#include "text_util.h"

#include <QStringDecoder>

namespace {
// The listed characters are single UTF-16 units and none is a surrogate, so trimming cannot cut a
// character in half.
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
    // Continuation bytes, C0 and C1 (overlong forms only) and F5 upwards (past U+10FFFF) end up
    // here.
    return 0;
}

QString decodeComplete(const QByteArray &bytes, qint64 offset)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw FormatException(QStringLiteral("Invalid UTF-8 data in the reply (near byte %1)")
                                  .arg(offset)
                                  .toStdString());
    return text;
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
    // Without this call a character cut off at the end would be dropped silently.
    decoder.finish();
    return text;
}

QString Utf8StreamDecoder::decode(const QByteArray &chunk)
{
    m_pending += chunk;
    // Hold back a trailing sequence that is not complete yet; it may finish in the next chunk.
    qsizetype cut = m_pending.size();
    // If the data ends in E2 82, the search stops at E2 with back 2; its length 3 is more than 2,
    // so both bytes wait. Once AC arrives, back is 3 and all three are decoded. A byte that cannot
    // lead has length 0 and is never held back, so decoding reports it.
    for (qsizetype back = 1; back <= 4 && back <= m_pending.size(); ++back) {
        const auto byte = static_cast<unsigned char>(m_pending.at(m_pending.size() - back));
        if ((byte & 0xC0) == 0x80)
            continue; // continuation byte: keep looking for the lead
        const int length = sequenceLength(byte);
        if (length > back)
            cut = m_pending.size() - back;
        break;
    }
    const QByteArray complete = m_pending.left(cut);
    m_pending.remove(0, cut);
    QString text = decodeComplete(complete, m_offset);
    m_offset += complete.size();
    return text;
}

void Utf8StreamDecoder::finish()
{
    if (!m_pending.isEmpty())
        throw FormatException(QStringLiteral("Invalid UTF-8 data in the reply: truncated character at byte %1")
                                  .arg(m_offset)
                                  .toStdString());
}

QStringList LineSplitter::feed(const QString &text)
{
    QStringList lines;
    for (const QChar c : text) {
        // The flag outlives the call, so a CR ending one chunk and an LF starting the next still
        // end just one line.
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
    // Only a last line without a terminator is left here; text that ended in a line break adds no
    // empty line.
    if (!m_current.isEmpty())
        lines.append(m_current);
    m_current.clear();
    return lines;
}
