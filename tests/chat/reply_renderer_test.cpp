#include "chat/message_document.h"
#include "chat/reply_renderer.h"
#include "test_platform.h"

#include <QAbstractTextDocumentLayout>
#include <QFontInfo>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>

namespace {
using Format = ReplyRenderer::Format;

QString renderedOnce(Format format, const QString &text, QList<ReplyRenderer::CodeBlock> *code = nullptr)
{
    QTextDocument document;
    ReplyRenderer renderer(&document, format);
    renderer.show(text);
    if (code)
        *code = renderer.codeBlocks();
    return document.toHtml();
}

// Pieces of one character each, except that a surrogate pair may be cut in two.
QStringList characters(const QString &text)
{
    QStringList pieces;
    for (QChar c : text)
        pieces.append(QString(c));
    return pieces;
}

bool anyFragment(const QTextDocument &document, const std::function<bool(const QTextCharFormat &)> &test)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (test(it.fragment().charFormat()))
                return true;
    return false;
}

const QString longReply = QStringLiteral(
    "# Plan\n\nFirst a paragraph with **bold**, *emphasis* and `inline code`, and a "
    "[link](https://example.com/x \"Example\").\n\n"
    "- one\n- two\n\n  still two\n- three\n\n"
    "1. first\n2. second\n\n"
    "> quoted\n> text\n\n"
    "```cpp\nint main() {\n\n    return 0; // a blank line above, inside the fence\n}\n```\n\n"
    "Then text again.\n\n"
    "~~~\nopen tilde fence that never closes\n\nstill code");
} // namespace

class ReplyRendererTest : public QObject {
    Q_OBJECT

    TestPlatform *platform = nullptr;

private Q_SLOTS:
    void initTestCase() { platform = &TestPlatform::install(); }

    // Whatever way the text arrives, the document after each piece is the document of that much
    // text rendered at once.
    void piecesGiveTheDocumentOfTheWholeText_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QStringList>("pieces");
        QTest::newRow("plain text, one character at a time")
            << int(Format::PlainText) << characters(QStringLiteral("Hello\nworld\n\n  <b>not bold</b> & **no**\n"));
        QTest::newRow("plain text, surrogate pairs and combining marks split")
            << int(Format::PlainText)
            << characters(QStringLiteral("smile \U0001F600 cafe\u0301 \U0001F469\u200D\U0001F4BB end"));
        QTest::newRow("markdown, surrogate pairs split")
            << int(Format::Markdown) << characters(QStringLiteral("**\U0001F600** and `\U0001F4BB`\n\n\U0001F600 next"));
        QTest::newRow("markdown, bold marks split across pieces")
            << int(Format::Markdown)
            << QStringList{QStringLiteral("Some *"), QStringLiteral("*bold*"), QStringLiteral("* text *"),
                           QStringLiteral("and em"), QStringLiteral("*")};
        QTest::newRow("markdown, a fence that opens, grows and closes")
            << int(Format::Markdown)
            << QStringList{QStringLiteral("Intro\n\n`"), QStringLiteral("``py"), QStringLiteral("thon\nx = 1\n"),
                           QStringLiteral("\n\ny = 2\n`"), QStringLiteral("``\n\nAfter")};
        QTest::newRow("markdown, a whole reply one character at a time")
            << int(Format::Markdown) << characters(longReply);
        QTest::newRow("markdown, paragraphs in word pieces")
            << int(Format::Markdown)
            << QStringList{QStringLiteral("one "), QStringLiteral("two\n\n"), QStringLiteral("three "),
                           QStringLiteral("four\n\n"), QStringLiteral("- five\n\n"), QStringLiteral("six")};
    }
    void piecesGiveTheDocumentOfTheWholeText()
    {
        QFETCH(int, format);
        QFETCH(QStringList, pieces);
        QTextDocument document;
        ReplyRenderer renderer(&document, Format(format));
        QString text;
        for (const QString &piece : pieces) {
            text += piece;
            renderer.show(text);
            QList<ReplyRenderer::CodeBlock> code;
            const QString expected = renderedOnce(Format(format), text, &code);
            QVERIFY2(document.toHtml() == expected, qPrintable(QStringLiteral("after %1").arg(text)));
            QCOMPARE(renderer.codeBlocks(), code);
        }
        QCOMPARE(renderer.shownText(), text);
    }

    // Text that is not a continuation (an edited or replaced message) is shown from scratch.
    void replacedTextIsShownFromScratch()
    {
        QTextDocument document;
        ReplyRenderer renderer(&document, Format::Markdown);
        renderer.show(QStringLiteral("- a list\n\nand text"));
        renderer.show(QStringLiteral("Other"));
        QCOMPARE(document.toHtml(), renderedOnce(Format::Markdown, QStringLiteral("Other")));
        QVERIFY(!document.begin().textList());
    }

    void markdownIsRendered()
    {
        QTextDocument document;
        ReplyRenderer renderer(&document, Format::Markdown);
        renderer.show(longReply);
        const QString shown = document.toPlainText();
        QVERIFY(!shown.contains(QStringLiteral("**")));
        QVERIFY(!shown.contains(QStringLiteral("```")));
        QVERIFY(anyFragment(document, [](const QTextCharFormat &f) { return f.fontWeight() == QFont::Bold; }));
        QVERIFY(anyFragment(document, [](const QTextCharFormat &f) { return f.fontItalic(); }));
        QVERIFY(anyFragment(document, [](const QTextCharFormat &f) {
            return f.isAnchor() && f.anchorHref() == QLatin1String("https://example.com/x");
        }));
        int lists = 0, headings = 0, quotes = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            lists += block.textList() ? 1 : 0;
            headings += block.blockFormat().headingLevel() > 0 ? 1 : 0;
            quotes += block.blockFormat().hasProperty(QTextFormat::BlockQuoteLevel) ? 1 : 0;
            QCOMPARE(block.blockFormat().lineHeightType(), int(QTextBlockFormat::ProportionalHeight));
        }
        QCOMPARE(headings, 1);
        QVERIFY(lists >= 5);
        QVERIFY(quotes >= 1);

        // Both code blocks, the unclosed one included, with their text as written.
        const auto code = renderer.codeBlocks();
        QCOMPARE(code.size(), 2);
        QCOMPARE(code.at(0).language, QStringLiteral("cpp"));
        QCOMPARE(code.at(0).code,
                 QStringLiteral("int main() {\n\n    return 0; // a blank line above, inside the fence\n}"));
        QCOMPARE(code.at(1).code, QStringLiteral("open tilde fence that never closes\n\nstill code"));
        QTextCursor cursor(&document);
        cursor.setPosition(code.at(0).start);
        cursor.setPosition(code.at(0).end, QTextCursor::KeepAnchor);
        QCOMPARE(cursor.selectedText().replace(QChar::ParagraphSeparator, u'\n'), code.at(0).code);
        QVERIFY(QFontInfo(cursor.charFormat().font()).fixedPitch());
    }

    // Raw HTML is text; an image is its alt text and nothing is ever loaded for it.
    void htmlAndImagesStayInert()
    {
        QTextDocument document;
        ReplyRenderer renderer(&document, Format::Markdown);
        renderer.show(QStringLiteral("<b>bold?</b> <img src=\"http://127.0.0.1:9/x.png\">\n\n"
                                     "<script>alert(1)</script>\n\n"
                                     "![a cat](http://127.0.0.1:9/cat.png) and ![](http://127.0.0.1:9/none.png)"));
        const QString shown = document.toPlainText();
        QVERIFY2(shown.contains(QStringLiteral("<b>bold?</b> <img src=\"http://127.0.0.1:9/x.png\">")), qPrintable(shown));
        QVERIFY(shown.contains(QStringLiteral("<script>alert(1)</script>")));
        QVERIFY(shown.contains(QStringLiteral("a cat and")));
        QVERIFY(!shown.contains(QChar::ObjectReplacementCharacter));
        QVERIFY(!anyFragment(document, [](const QTextCharFormat &f) { return f.isImageFormat(); }));
        QVERIFY(!anyFragment(document, [](const QTextCharFormat &f) { return f.fontWeight() == QFont::Bold; }));
    }

    // Finished paragraphs are never touched again: every change while a later paragraph is
    // written lies after them.
    void finishedTextIsNotRenderedAgain_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("markdown") << int(Format::Markdown);
        QTest::newRow("plain text") << int(Format::PlainText);
    }
    void finishedTextIsNotRenderedAgain()
    {
        QFETCH(int, format);
        QTextDocument document;
        document.documentLayout(); // a document reports changes once it is laid out, as on screen
        ReplyRenderer renderer(&document, Format(format));
        QString text = QStringLiteral("A first **paragraph** that is done.\n\nA second one.\n\n");
        renderer.show(text);
        text += QStringLiteral("Third");
        renderer.show(text);
        const int finishedEnd = document.findBlockByNumber(1).position() + document.findBlockByNumber(1).length() - 1;
        QSignalSpy changes(&document, &QTextDocument::contentsChange);
        for (const QString &word : {QStringLiteral(" paragraph"), QStringLiteral(" grows"), QStringLiteral(" *on*")}) {
            text += word;
            renderer.show(text);
        }
        QCOMPARE(changes.size(), 3); // one change per piece
        for (const auto &change : changes)
            QVERIFY2(change.at(0).toInt() >= finishedEnd, qPrintable(QString::number(change.at(0).toInt())));
    }

    void onlyWebAndMailLinksOpen_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << "https://example.com/a?b=c" << true;
        QTest::newRow("http") << "http://example.com" << true;
        QTest::newRow("mailto") << "mailto:someone@example.com" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://example.com" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("relative") << "docs/page.html" << false;
        QTest::newRow("ftp") << "ftp://example.com/f" << false;
        QTest::newRow("custom scheme") << "velmor://settings" << false;
        QTest::newRow("http without host") << "http:///path" << false;
    }
    void onlyWebAndMailLinksOpen()
    {
        QFETCH(QString, link);
        QFETCH(bool, opens);
        platform->openedUrls.clear();
        MessageDocument document;
        document.openLink(link);
        QCOMPARE(platform->openedUrls.size(), opens ? 1 : 0);
        if (opens)
            QCOMPARE(platform->openedUrls.constFirst(), QUrl(link));
    }
};

QTEST_MAIN(ReplyRendererTest)
#include "reply_renderer_test.moc"
