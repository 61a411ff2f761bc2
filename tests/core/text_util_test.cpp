/*
 * Checks trimming of Unicode white space, strict UTF-8 decoding, and the two helpers that take a
 * stream in pieces, one turning bytes into text and one turning text into lines. The stream
 * helpers keep state between calls and need a closing finish(). Their tests therefore cut the same
 * input in different places and expect the same result.
 */
#include "text_util.h"

#include <QTest>

class TextUtilTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void trim_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ascii blanks") << " \t\r\n hi there \x0b\x0c" << "hi there";
        // The no-break space, the next-line character and U+FEFF count as blanks here, beside the
        // spaces of various widths.
        QTest::newRow("unicode blanks") << QString::fromUtf16(u"\u00a0\u0085\u2003\u3000hi\u202f\u205f\ufeff\u2028") << "hi";
        QTest::newRow("inner blanks kept") << QString::fromUtf16(u" a \u00a0 b ") << QString::fromUtf16(u"a \u00a0 b");
        QTest::newRow("zero width space is not white space") << QString::fromUtf16(u"\u200bx") << QString::fromUtf16(u"\u200bx");
        QTest::newRow("only blanks") << QString::fromUtf16(u" \u2000\u200a ") << "";
    }
    void trim()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(trimWhiteSpace(input), expected);
    }

    void strictUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ascii") << QByteArray("abc") << true;
        QTest::newRow("multi-byte") << QByteArray("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80") << true;
        QTest::newRow("lone continuation") << QByteArray("a\x80") << false;
        // These two bytes would spell a slash, which fits in one byte. UTF-8 allows the shortest
        // form only, so a lenient decoder would give one character several spellings.
        QTest::newRow("overlong") << QByteArray("\xc0\xaf") << false;
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
        // The bytes work out to U+110000, one past the last code point.
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
        QTest::newRow("truncated") << QByteArray("a\xe2\x82") << false;
    }
    void strictUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        bool ok = true;
        try {
            decodeUtf8Strict(bytes);
        } catch (const FormatException &) {
            ok = false;
        }
        QCOMPARE(ok, valid);
    }

    void streamDecoderAcceptsEverySplit()
    {
        // The characters take 1, 2, 3, 4 and 1 bytes, 11 in all, so the loop tries 12 cuts. The
        // first and last hand over an empty chunk, which must do no harm.
        const QByteArray bytes("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z");
        for (int cut = 0; cut <= bytes.size(); ++cut) {
            // A new decoder for each cut, because it may hold the start of an unfinished
            // character.
            Utf8StreamDecoder decoder;
            QString text = decoder.decode(bytes.left(cut));
            text += decoder.decode(bytes.mid(cut));
            decoder.finish();
            QCOMPARE(text, QString::fromUtf8(bytes));
        }
    }

    // Whatever the cut, the decoder gives the same text and the same failure: a U+FEFF that
    // happens to open a chunk is a character like any other, and the text before a malformed
    // byte is handed over before the failure, which names the byte where the bad sequence begins.
    void streamDecoderIgnoresWhereTheBytesAreCut_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("failure"); // empty: the bytes are valid
        QTest::newRow("BOM opening the stream") << QByteArray("\xef\xbb\xbf{}") << QStringLiteral("\uFEFF{}") << "";
        // The literal is split because a hex escape takes in as many hex digits as follow; joined,
        // the letter b would become part of the escape.
        QTest::newRow("BOM after a line") << QByteArray("a\n\xef\xbb\xbf" "b") << QStringLiteral("a\n\uFEFFb") << "";
        QTest::newRow("two BOMs") << QByteArray("\xef\xbb\xbf\xef\xbb\xbf") << QStringLiteral("\uFEFF\uFEFF") << "";
        // Offsets count bytes from 0, not characters: a is 0, the two-byte letter 1 and 2, b is 3,
        // so the bad byte is 4.
        QTest::newRow("bad byte after text") << QByteArray("a\xc3\xa9" "b\xff" "c") << QString::fromUtf16(u"a\u00e9b")
                                             << "near byte 4";
        // The byte at 3 breaks the sequence, but the failure names 2, where the sequence began.
        QTest::newRow("bad continuation") << QByteArray("ab\xe2\x28\xa1") << "ab" << "near byte 2";
        QTest::newRow("overlong three-byte") << QByteArray("x\xe0\x80\xaf") << "x" << "near byte 1";
        QTest::newRow("surrogate") << QByteArray("xy\xed\xb0\x80") << "xy" << "near byte 2";
        QTest::newRow("truncated at the end") << QByteArray("ok\xf0\x9f\x98") << "ok" << "truncated character at byte 2";
    }
    void streamDecoderIgnoresWhereTheBytesAreCut()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QFETCH(QString, failure);
        // Every single cut, and one byte at a time.
        QList<QList<QByteArray>> cuts;
        for (int cut = 0; cut <= bytes.size(); ++cut)
            cuts.append({bytes.left(cut), bytes.mid(cut)});
        QList<QByteArray> single;
        for (const char c : bytes)
            single.append(QByteArray(1, c));
        cuts.append(single);
        for (const auto &chunks : cuts) {
            Utf8StreamDecoder decoder;
            QString decoded;
            QString failed;
            try {
                for (const QByteArray &chunk : chunks) {
                    decoded += decoder.decode(chunk);
                    // decode() has to return the text before a bad byte instead of throwing, or
                    // that text would be lost to the addition above. The failure is raised
                    // afterwards, by check() or finish().
                    decoder.check();
                }
                decoder.finish();
            } catch (const FormatException &e) {
                failed = QString::fromUtf8(e.what());
            }
            QCOMPARE(decoded, text);
            // The byte number must end the message or be followed by a bracket, so "near byte 4"
            // does not match a message about byte 41.
            if (failure.isEmpty())
                QCOMPARE(failed, QString());
            else
                QVERIFY2(failed.endsWith(failure) || failed.contains(failure + u')'), qPrintable(failed));
        }
    }

    // CR, LF and CRLF each end one line, even when a CRLF is split between two parts: "a\r"
    // followed by "\nb\r" gives a and b with no empty line between them. The last part starts with
    // a CRLF of its own, because the CR before it has already ended d, hence the empty line before
    // e.
    void lineSplitter()
    {
        LineSplitter splitter;
        QStringList lines;
        for (const QString &part : {QStringLiteral("a\r"), QStringLiteral("\nb\r"), QStringLiteral("c\n\n"),
                                    QStringLiteral("d\r"), QStringLiteral("\r\ne")})
            lines += splitter.feed(part);
        // The last line has no line end, so e comes out only here.
        lines += splitter.finish();
        QCOMPARE(lines, (QStringList{"a", "b", "c", "", "d", "", "e"}));
    }
};

QTEST_GUILESS_MAIN(TextUtilTest)
#include "text_util_test.moc"
