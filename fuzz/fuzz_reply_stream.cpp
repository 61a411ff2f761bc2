// The streamed chat reply: bytes cut into chunks go through the UTF-8 stream decoder, the line
// splitter and the per-line reading of pieces. Whatever the cut, the outcome (the pieces, then
// a failure or none) must be the same.
#include "fuzz_support.h"

#include "ollama_api.h"
#include "text_util.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace {
struct Outcome {
    QStringList pieces;
    QString failure; // empty: the reply completed
    bool operator==(const Outcome &) const = default;
};

// Mirrors the loop of OllamaApi::streamChat, without the network: `body` arrives in chunks of
// the given lengths (a length of 0 is an empty chunk). The chunks point into `body` rather than
// being copies, so cutting costs the harness no allocations.
Outcome read(const QByteArray &body, const std::vector<qsizetype> &lengths)
{
    Outcome outcome;
    Utf8StreamDecoder decoder;
    LineSplitter splitter;
    const auto take = [&outcome](const QStringList &lines) {
        for (const QString &line : lines) {
            const std::optional<QString> piece = OllamaApi::_replyPiece(line);
            if (piece) {
                FUZZ_CHECK(!piece->isEmpty());
                outcome.pieces.append(*piece);
            }
        }
    };
    try {
        qsizetype at = 0;
        for (const qsizetype length : lengths) {
            const QByteArray chunk = QByteArray::fromRawData(body.constData() + at, length);
            at += length;
            const QStringList lines = splitter.feed(decoder.decode(chunk));
            for (const QString &line : lines)
                FUZZ_CHECK(!line.contains(u'\n') && !line.contains(u'\r'));
            take(lines);
            decoder.check();
        }
        decoder.finish();
        take(splitter.finish());
    } catch (const OllamaApiException &e) {
        outcome.failure = QStringLiteral("gateway: ") + e.message();
        FUZZ_CHECK(!e.message().isEmpty());
    } catch (const FormatException &e) {
        outcome.failure = QStringLiteral("format: ") + QString::fromUtf8(e.what());
    }
    return outcome;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses how the rest is cut; the rest is the reply body.
    const unsigned pattern = data[0];
    const QByteArray body = fuzzBytes(data + 1, size - 1);

    const Outcome whole = read(body, {body.size()});

    // Byte by byte costs a decode and a split per byte, so on long bodies it took most of the
    // run (1,020 inputs a second over the saved corpus, 1,660 without it for long bodies). Long
    // bodies get the varying cuts below, which also hold one-byte pieces.
    if (body.size() <= 256)
        FUZZ_CHECK(read(body, std::vector<qsizetype>(std::size_t(body.size()), 1)) == whole);

    std::vector<qsizetype> pieces;
    unsigned step = pattern;
    for (qsizetype at = 0; at < body.size();) {
        const qsizetype length = std::min<qsizetype>(1 + (step % 7), body.size() - at);
        pieces.push_back(length);
        at += length;
        step = step * 37 + 11;
    }
    if (pattern & 0x80)
        pieces.insert(pieces.begin() + std::ptrdiff_t(pieces.size() / 2), 0); // an empty chunk in the middle
    FUZZ_CHECK(read(body, pieces) == whole);
    return 0;
}
