/*
 * Checks white space trimming, strict UTF-8 decoding, the stream decoder and the line splitter.
 * The first two run over tables, one call per row; the other two get their input in pieces and
 * must give what the undivided input would.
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
        QTest::newRow("unicode blanks") << QString::fromUtf16(u"\u00a0\u0085\u2003\u3000hi\u202f\u205f\ufeff\u2028") << "hi";
        QTest::newRow("inner blanks kept") << QString::fromUtf16(u" a \u00a0 b ") << QString::fromUtf16(u"a \u00a0 b");
        // Neither U+200B nor U+FEFF has Unicode's White_Space property, yet the rows expect U+FEFF
        // trimmed and U+200B kept.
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
        QTest::newRow("overlong") << QByteArray("\xc0\xaf") << false;
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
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
        // Characters of one, two, three, four and one bytes: 11 bytes, so 12 cuts, the first and
        // last leaving one half empty. A cut at 2 parts C3 from A9, and the decoder must hold C3
        // until the next call.
        const QByteArray bytes("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z");
        for (int cut = 0; cut <= bytes.size(); ++cut) {
            Utf8StreamDecoder decoder;
            QString text = decoder.decode(bytes.left(cut));
            text += decoder.decode(bytes.mid(cut));
            decoder.finish();
            QCOMPARE(text, QString::fromUtf8(bytes));
        }
    }

    void lineSplitter()
    {
        LineSplitter splitter;
        QStringList lines;
        // The CRLF after a is split over two parts yet ends one line. The CR after d and the CRLF
        // that follows it end two, hence the empty line before e, which has no break and is left
        // to finish().
        for (const QString &part : {QStringLiteral("a\r"), QStringLiteral("\nb\r"), QStringLiteral("c\n\n"),
                                    QStringLiteral("d\r"), QStringLiteral("\r\ne")})
            lines += splitter.feed(part);
        lines += splitter.finish();
        QCOMPARE(lines, (QStringList{"a", "b", "c", "", "d", "", "e"}));
    }
};

QTEST_GUILESS_MAIN(TextUtilTest)
#include "text_util_test.moc"
