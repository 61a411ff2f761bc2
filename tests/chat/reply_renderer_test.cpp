/*
 * Feeds a ReplyRenderer text that grows as a streamed reply does and checks the QTextDocument it
 * fills. The central check compares that document, after each piece, with one rendered in a single
 * call by a fresh renderer, so a streamed and a one-shot rendering must agree in HTML and in
 * reported code blocks. Other tests look directly at tables, lists, code, links and raw HTML, at
 * which text is held back while streaming, and at which document positions change. Helpers at the
 * top cut text into pieces and read tables, cells and character formats back out of the document.
 * The tests build their own documents and share just the test platform, which records opened
 * links.
 */
#include "message_document.h"
#include "reply_renderer.h"
#include "test_platform.h"

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>

namespace {
using Format = ReplyRenderer::Format;

// The reference for the streaming tests: a new document and renderer see the text in one show()
// call, so no earlier state can influence the result. With the default complete = false the
// renderer holds back the same unfinished block as a streaming one would, which makes the two
// comparable at any prefix.
QString renderedOnce(Format format, const QString &text, QList<ReplyRenderer::CodeBlock> *code = nullptr,
                     bool complete = false)
{
    QTextDocument document;
    ReplyRenderer renderer(&document, format);
    // Set before show() here, while the streaming tests set it after their last show(). Comparing
    // the two therefore also requires that the order of these calls makes no difference to the
    // document.
    renderer.setComplete(complete);
    renderer.show(text);
    if (code)
        *code = renderer.codeBlocks();
    return document.toHtml();
}

// Pieces of one character each, except that a surrogate pair may be cut in two.
QStringList characters(const QString &text)
{
    QStringList pieces;
    // A QChar is one UTF-16 unit, so U+1F600 becomes two pieces, D83D and DE00, and the text
    // accumulated after the first of them ends in half a character.
    for (QChar c : text)
        pieces.append(QString(c));
    return pieces;
}

// Pieces of 1, 2, 3 and 4 characters in turn, starting with `first`.
QStringList smallPieces(const QString &text, int first)
{
    QStringList pieces;
    // The comma runs i += size before size changes, so i moves by the length of the piece just
    // taken. Starting with 3 the sizes go 3, 4, 1, 2, 3 and so on; mid() clips at the end, so the
    // last piece may be shorter.
    for (qsizetype i = 0, size = first; i < text.size(); i += size, size = size % 4 + 1)
        pieces.append(text.mid(i, size));
    return pieces;
}

QList<const QTextTable *> tables(const QTextDocument &document)
{
    QList<const QTextTable *> found;
    // The iterator visits the direct children of the root frame, blocks as well as frames. For a
    // block currentFrame() is null and the cast gives null, so text is skipped; a table nested
    // inside another frame would not be found.
    for (auto it = document.rootFrame()->begin(); !it.atEnd(); ++it)
        if (const auto *table = qobject_cast<const QTextTable *>(it.currentFrame()))
            found.append(table);
    return found;
}

QString cellText(const QTextTable *table, int row, int column)
{
    // Selects from the first to the last position inside the cell, which leaves the cell's borders
    // out. If a cell held several blocks, selectedText() would separate them with U+2029 instead
    // of a newline.
    QTextCursor cursor = table->cellAt(row, column).firstCursorPosition();
    cursor.setPosition(table->cellAt(row, column).lastCursorPosition().position(), QTextCursor::KeepAnchor);
    return cursor.selectedText();
}

// Walks blocks in document order, which includes those inside table cells, and stops at the first
// run of equally formatted text that passes the test. An empty block has no fragments, so a
// document without text gives false.
bool anyFragment(const QTextDocument &document, const std::function<bool(const QTextCharFormat &)> &test)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (test(it.fragment().charFormat()))
                return true;
    return false;
}

// markdownIsRendered() counts on this content: one heading, five list items (three bulleted, two
// numbered), one quote and two code blocks, the second left unclosed at the end. Changing the text
// means changing those expectations too.
const QString longReply = QStringLiteral(
    "# Plan\n\nFirst a paragraph with **bold**, *emphasis* and `inline code`, and a "
    "[link](https://example.com/x \"Example\").\n\n"
    "- one\n- two\n\n  still two\n- three\n\n"
    "1. first\n2. second\n\n"
    "> quoted\n> text\n\n"
    "```cpp\nint main() {\n\n    return 0; // a blank line above, inside the fence\n}\n```\n\n"
    "Then text again.\n\n"
    "~~~\nopen tilde fence that never closes\n\nstill code");

// The colons in the delimiter row make the columns left, centred and right aligned.
// tablesAreRendered() addresses the cells by row and column, so their order here matters; the
// blank line after the last row is what ends the table while the text is still streaming.
const QString tableReply = QStringLiteral(
    "Compared:\n\n"
    "| Name | *Kind* | Cost |\n"
    "|:-----|:------:|-----:|\n"
    "| `a|b` | ~~old~~ new | 10 |\n"
    "| <b>raw</b> | [link](https://example.com) | 2 |\n"
    "\n"
    "- [ ] to do\n- [x] done\n\n"
    "After the table.");

// The lone > separates the paragraph from the table without leaving the quote; the really empty
// line further down ends both.
const QString quotedTable = QStringLiteral(
    "> Quoted:\n>\n> | a | b |\n> |---|---|\n> | 1 | 2 |\n\nAfter.");
} // namespace

// QTest runs the private slots as tests. A slot ending in _data runs first and fills a table, then
// the slot of the same name runs once per row and fetches values by column name, so the names in
// addColumn() and QFETCH must match exactly.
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
        // The last cluster is two surrogate pairs around a zero-width joiner, so it arrives in
        // five pieces, and the accent of the e comes one piece after its letter. Text already
        // shown may thus have to join with what follows.
        QTest::newRow("plain text, surrogate pairs and combining marks split")
            << int(Format::PlainText)
            << characters(QStringLiteral("smile \U0001F600 cafe\u0301 \U0001F469\u200D\U0001F4BB end"));
        QTest::newRow("markdown, surrogate pairs split")
            << int(Format::Markdown) << characters(QStringLiteral("**\U0001F600** and `\U0001F4BB`\n\n\U0001F600 next"));
        // The prefixes are "Some *", "Some **bold*", "Some **bold** text *" and so on: a mark that
        // is literal at one step becomes formatting at the next, so text already in the document
        // has to change its format.
        QTest::newRow("markdown, bold marks split across pieces")
            << int(Format::Markdown)
            << QStringList{QStringLiteral("Some *"), QStringLiteral("*bold*"), QStringLiteral("* text *"),
                           QStringLiteral("and em"), QStringLiteral("*")};
        // The language is first seen as "py" and then as "python", and the closing fence arrives
        // as one backtick followed by two. In between, the lone backtick is a line of the code and
        // must disappear from it again.
        QTest::newRow("markdown, a fence that opens, grows and closes")
            << int(Format::Markdown)
            << QStringList{QStringLiteral("Intro\n\n`"), QStringLiteral("``py"), QStringLiteral("thon\nx = 1\n"),
                           QStringLiteral("\n\ny = 2\n`"), QStringLiteral("``\n\nAfter")};
        QTest::newRow("markdown, a whole reply one character at a time")
            << int(Format::Markdown) << characters(longReply);
        // The sizes repeat every 10 characters. Starting with 1 pieces end at 1, 3, 6, 10; with 2
        // at 2, 5, 9, 10; with 3 at 3, 7, 8, 10; with 4 at 4, 5, 7, 10. Together the four rows end
        // a piece at each position of the text.
        for (int first = 1; first <= 4; ++first) {
            QTest::addRow("markdown, a table in pieces of 1 to 4 characters from %d", first)
                << int(Format::Markdown) << smallPieces(tableReply, first);
        }
        QTest::newRow("markdown, a table in a quote")
            << int(Format::Markdown) << smallPieces(quotedTable, 3);
        // No blank line ever ends this table, so it is still held back after the last piece and
        // appears only through setComplete(true) at the end of the test.
        QTest::newRow("markdown, a table cut off in a row")
            << int(Format::Markdown) << smallPieces(QStringLiteral("Text\n\n| a | b |\n|---|---|\n| 1 | 2"), 2);
        QTest::newRow("markdown, a table right after a heading, then another table")
            << int(Format::Markdown)
            << smallPieces(QStringLiteral("# T\n| a |\n|---|\n| 1 |\n\n| c | d |\n| - | - |\n| 3 | 4 |\n\nend"), 1);
        QTest::newRow("markdown, a table, then a paragraph and a task list")
            << int(Format::Markdown)
            << smallPieces(QStringLiteral("| a |\n|---|\n| 1 |\n\nList:\n\n- [ ] x\n- [x] y\n\nEnd."), 4);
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
            // show() takes the whole text so far, not the new piece; finding out what was added is
            // the renderer's job.
            renderer.show(text);
            QList<ReplyRenderer::CodeBlock> code;
            const QString expected = renderedOnce(Format(format), text, &code);
            // Comparing HTML covers formats and structure as well as characters. On failure the
            // message gives the prefix at which the two renderings parted, which is easier to act
            // on than two long HTML strings.
            QVERIFY2(document.toHtml() == expected, qPrintable(QStringLiteral("after %1").arg(text)));
            QCOMPARE(renderer.codeBlocks(), code);
        }
        // Holds before setComplete() as well: shownText() is the text given to show(), including a
        // part that is held back from the document.
        QCOMPARE(renderer.shownText(), text);
        // Once the text is complete, whatever was held back is shown as in the complete text.
        renderer.setComplete(true);
        QList<ReplyRenderer::CodeBlock> code;
        QCOMPARE(document.toHtml(), renderedOnce(Format(format), text, &code, true));
        QCOMPARE(renderer.codeBlocks(), code);
    }

    // While a reply streams, a block that may be a table is held back until it ends, so a
    // table appears whole and never as pipes first; a block that turns out to be no table is
    // shown as soon as that is clear. Complete text shows everything.
    void tablesAppearWhenTheirBlockEnds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("whileStreaming");
        QTest::addColumn<QString>("complete");
        QTest::newRow("header row being written")
            << "Intro\n\n| a | b" << "Intro" << "Intro\n| a | b";
        QTest::newRow("header row written") << "Intro\n\n| a | b |\n" << "Intro" << "Intro\n| a | b |";
        // The delimiter row has one cell so far and the header has two, so even as complete text
        // this is no table. It becomes one paragraph, in which the line break reads as a space.
        QTest::newRow("delimiter row being written")
            << "Intro\n\n| a | b |\n|--" << "Intro" << "Intro\n| a | b | |--";
        // The readable form puts a tab between cells and a newline after each row. The last row
        // has just its first cell, so the second is filled in empty and the row reads "3", a tab
        // and a newline.
        QTest::newRow("rows arriving")
            << "Intro\n\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3" << "Intro" << "Intro\na\tb\n1\t2\n3\t\n";
        QTest::newRow("table ended by a blank line")
            << "Intro\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n" << "Intro\na\tb\n1\t2\n"
            << "Intro\na\tb\n1\t2\n";
        QTest::newRow("in a quote") << "> Q\n>\n> | a |\n> |---|\n> | 1 |" << "Q" << "Q\na\n1\n";
        // The leading newline stands for the empty block that precedes a table at the very start
        // of a QTextDocument.
        QTest::newRow("a table, then a task list in a later part")
            << "| a |\n|---|\n| 1 |\n\nList:\n\n- [ ] x\n\nEnd." << "\na\n1\n\nList:\n\u2610 x\nEnd."
            << "\na\n1\n\nList:\n\u2610 x\nEnd.";
        // A second line that is no delimiter row rules a table out, so the block is shown although
        // it has not ended yet.
        QTest::newRow("second line shows it is no table")
            << "| pipes | start it\nbut this is a paragraph" << "| pipes | start it but this is a paragraph"
            << "| pipes | start it but this is a paragraph";
        QTest::newRow("a pipe later in the line")
            << "Run `ps | grep x` to see it" << "Run ps | grep x to see it" << "Run ps | grep x to see it";
        QTest::newRow("pipes in a code block")
            << "```\n| a | b |\n|---|---|" << "| a | b |\n|---|---|" << "| a | b |\n|---|---|";
    }
    void tablesAppearWhenTheirBlockEnds()
    {
        QFETCH(QString, text);
        QFETCH(QString, whileStreaming);
        QFETCH(QString, complete);
        QTextDocument document;
        ReplyRenderer renderer(&document, Format::Markdown);
        // Appending to shownText() works only because it includes held-back text; built from what
        // the document shows, the input would lose the start of a table.
        for (const QString &piece : smallPieces(text, 1))
            renderer.show(renderer.shownText() + piece);
        QCOMPARE(ReplyRenderer::readableText(document), whileStreaming);
        renderer.setComplete(true);
        QCOMPARE(ReplyRenderer::readableText(document), complete);
    }

    // Streamed a character at a time, the table is either absent or whole: never pipes, never
    // part of its rows.
    void aStreamingTableNeverShowsBrokenText()
    {
        QTextDocument document;
        ReplyRenderer renderer(&document, Format::Markdown);
        const QString text = QStringLiteral("Intro\n\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\nAfter");
        for (qsizetype n = 1; n <= text.size(); ++n) {
            renderer.show(QStringView(text).first(n));
            const QString shown = document.toPlainText();
            QVERIFY2(!shown.contains(u'|'), qPrintable(shown));
            const auto found = tables(document);
            QVERIFY(found.size() <= 1);
            // Three rows are the header and both body rows. A table that appeared as soon as its
            // delimiter row was complete would have fewer and fail here.
            if (!found.isEmpty())
                QCOMPARE(found.constFirst()->rows(), 3);
        }
        // Without this the loop would also pass for a renderer that never showed the table at all.
        QCOMPARE(tables(document).size(), 1);
    }

    // A readable table: header row emphasised, thin lines in the theme's border
    // colour, padded cells, the columns' alignment; Markdown inside cells works, raw HTML stays
    // text and a pipe in inline code does not split the cell. It reads out row by row.
    void tablesAreRendered()
    {
        QTextDocument document;
        ReplyRenderer renderer(&document, Format::Markdown);
        // setComplete() is not called: the blank line after the table has ended its block, so it
        // must be visible in a reply that is still streaming.
        renderer.show(tableReply);
        const auto found = tables(document);
        QCOMPARE(found.size(), 1);
        const QTextTable *table = found.constFirst();
        QCOMPARE(table->rows(), 3);
        QCOMPARE(table->columns(), 3);
        const QTextTableFormat format = table->format();
        QCOMPARE(format.headerRowCount(), 1);
        QCOMPARE(format.border(), 1.0);
        QCOMPARE(format.borderBrush().color(), ReplyRenderer::tableBorder);
        QVERIFY(format.borderCollapse());
        // QCOMPARE needs the same type on both sides, hence the conversion to qreal here and to
        // int for the font weight below.
        QCOMPARE(format.cellPadding(), qreal(ReplyRenderer::tableCellPadding));

        for (int column = 0; column < 3; ++column) {
            const QTextTableCell header = table->cellAt(0, column);
            // Goes through each text run of the header cell, since the italic "Kind" must be bold
            // as well and a format that replaced bold by italic would be missed by looking at one
            // cell alone.
            for (auto it = header.begin(); !it.atEnd(); ++it)
                for (auto fragment = it.currentBlock().begin(); !fragment.atEnd(); ++fragment)
                    QCOMPARE(fragment.fragment().charFormat().fontWeight(), int(QFont::Bold));
            QVERIFY(table->cellAt(1, column).firstCursorPosition().charFormat().fontWeight() != QFont::Bold);
        }
        QCOMPARE(cellText(table, 0, 1), QStringLiteral("Kind"));
        QVERIFY(table->cellAt(0, 1).firstCursorPosition().charFormat().fontItalic());
        // The mask drops vertical alignment flags, so only the column's horizontal alignment is
        // compared.
        QCOMPARE(table->cellAt(1, 1).firstCursorPosition().blockFormat().alignment() & Qt::AlignHorizontal_Mask,
                 Qt::AlignHCenter);
        QCOMPARE(table->cellAt(1, 2).firstCursorPosition().blockFormat().alignment() & Qt::AlignHorizontal_Mask,
                 Qt::AlignRight);

        QCOMPARE(cellText(table, 1, 0), QStringLiteral("a|b"));
        // A cursor reports the format of the character before it, so the last position gives the
        // cell's last character. At the start of a non-empty block it reports the character after
        // it, which is why firstCursorPosition() works in the checks above.
        QVERIFY(table->cellAt(1, 0).lastCursorPosition().charFormat().fontFixedPitch());
        QCOMPARE(cellText(table, 1, 1), QStringLiteral("old new"));
        QVERIFY(anyFragment(document, [](const QTextCharFormat &f) { return f.fontStrikeOut(); }));
        QCOMPARE(cellText(table, 2, 0), QStringLiteral("<b>raw</b>"));
        QVERIFY(table->cellAt(2, 0).lastCursorPosition().charFormat().fontWeight() != QFont::Bold);
        QVERIFY(anyFragment(document, [](const QTextCharFormat &f) {
            return f.isAnchor() && f.anchorHref() == QLatin1String("https://example.com");
        }));

        QCOMPARE(ReplyRenderer::readableText(document),
                 QStringLiteral("Compared:\nName\tKind\tCost\na|b\told new\t10\n<b>raw</b>\tlink\t2\n\n"
                                "\u2610 to do\n\u2612 done\nAfter the table."));
    }

    // Task-list items keep their box (drawn as a glyph in place of the bullet, not a control).
    void taskListsAndStrikethrough()
    {
        QTextDocument document;
        ReplyRenderer renderer(&document, Format::Markdown);
        renderer.show(QStringLiteral("- [ ] open\n- [x] ~~closed~~\n- plain"));
        QTextBlock block = document.begin();
        QCOMPARE(block.blockFormat().marker(), QTextBlockFormat::MarkerType::Unchecked);
        block = block.next();
        QCOMPARE(block.blockFormat().marker(), QTextBlockFormat::MarkerType::Checked);
        QVERIFY(block.begin().fragment().charFormat().fontStrikeOut());
        QCOMPARE(block.next().blockFormat().marker(), QTextBlockFormat::MarkerType::NoMarker);
        // The box lives in the block format and not in the text, so toPlainText() leaves it out;
        // readableText() is what writes it as a glyph.
        QCOMPARE(document.toPlainText(), QStringLiteral("open\nclosed\nplain"));
    }

    // Text that is not a continuation (an edited or replaced message) is shown from scratch.
    void replacedTextIsShownFromScratch()
    {
        QTextDocument document;
        ReplyRenderer renderer(&document, Format::Markdown);
        renderer.show(QStringLiteral("- a list\n\nand text"));
        renderer.show(QStringLiteral("Other"));
        QCOMPARE(document.toHtml(), renderedOnce(Format::Markdown, QStringLiteral("Other")));
        // List membership belongs to the block, not to its characters, so it could outlive the
        // removal of the old text in a block that is reused.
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
            // Counts blocks, not lists: the five items give at least five, and the second
            // paragraph of "two" may add one, hence the lower bound.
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
        // Each code line is a block of its own and selectedText() joins blocks with U+2029.
        // Mapping that back to newlines must give the reported code exactly, which ties start and
        // end to the document and not to the Markdown source.
        QCOMPARE(cursor.selectedText().replace(QChar::ParagraphSeparator, u'\n'), code.at(0).code);
        // The code asks for the system's fixed-width font; which face the system then picks for
        // that family is the system's business (not every face it picks says it is fixed-pitch).
        QVERIFY2(cursor.charFormat().fontFamilies().toStringList().contains(
                     QFontDatabase::systemFont(QFontDatabase::FixedFont).family()),
                 qPrintable(cursor.charFormat().fontFamilies().toStringList().join(u',')));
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
        // Qt represents an inline image by this character in the document's text, so its absence
        // shows that neither image was inserted, the one with empty alt text included.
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
        // A block's length counts its separator, so this is the end of the second block's text. In
        // Markdown the first block has 31 characters and the second 13: 32 + 14 - 1 = 45, and the
        // third paragraph starts at 46.
        const int finishedEnd = document.findBlockByNumber(1).position() + document.findBlockByNumber(1).length() - 1;
        // Attached only after "Third" is shown, so the changes that create the paragraph are not
        // counted. The first argument of contentsChange is the position where the change begins,
        // which is what the loop below reads.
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
        // QUrl lower-cases the scheme when parsing, so this must be accepted like its lower-case
        // form, and the URL comparison in the test holds.
        QTest::newRow("upper-case scheme") << "HTTPS://example.com" << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("relative") << "docs/page.html" << false;
        QTest::newRow("ftp") << "ftp://example.com/f" << false;
        QTest::newRow("custom scheme") << "velmor://settings" << false;
        // The scheme alone would pass here; the link is turned down because its host is empty.
        QTest::newRow("http without host") << "http:///path" << false;
    }
    void onlyWebAndMailLinksOpen()
    {
        QFETCH(QString, link);
        QFETCH(bool, opens);
        // The platform is installed once for all tests, so URLs recorded for an earlier row would
        // otherwise be counted in this one.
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
