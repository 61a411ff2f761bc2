#pragma once

#include "theme.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringView>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextList>

class QTextBlock;
class QTextCursor;
class QTextDocument;
class QTextTable;

// Renders one message into a text document and keeps it current as the message grows, at a
// cost that follows the new text, not the whole message.
//
// Plain text is appended as it arrives. Markdown (GitHub's dialect: tables, strikethrough, task
// lists) is cut into finished parts and the part still being written: a part is finished once a
// blank line outside a code fence is followed by a line that cannot continue it (a letter, a
// heading, a fence, a quote, a table row). Finished parts are rendered once and never touched
// again; only the part still being written is rendered anew with each change. Rendering the text
// in pieces gives the same document as rendering it whole.
//
// A table is read only as a whole: its header row means nothing until the delimiter row below it
// arrives, and every row changes the columns' widths. So while the text is not complete, a block
// that starts like a table is held back until it ends (a blank line), or until its second line
// shows it is no table, instead of being shown as rows of pipes that turn into a table later.
class ReplyRenderer {
public:
    enum class Format { PlainText, Markdown };

    struct CodeBlock {
        int start = 0; // document position of the first character of the code
        int end = 0;   // document position after its last character
        QString language;
        QString code;
        bool operator==(const CodeBlock &) const = default;
    };

    ReplyRenderer(QTextDocument *document, Format format);

    // Shows the text. Text that extends what is shown costs only its new part; any other text
    // is shown from scratch. The text is read during the call only: the caller's string is not
    // shared, so a caller that appends to it in place never has it copied whole.
    void show(QStringView text);
    // Whether the text is complete (nothing more will arrive): a table still being written is
    // then shown as it stands. Text starts out incomplete.
    void setComplete(bool complete);
    // The text the document shows now (a lone half of a surrogate pair waits for its other half).
    QString shownText() const { return m_shown; }

    // Fenced and indented code blocks, in document order.
    QList<CodeBlock> codeBlocks() const { return m_finishedCode + m_tailCode; }
    // Links take this colour (the document's own text colour stays for everything else).
    void setLinkColor(const QColor &color) { m_linkColor = color; }

    // The document's text as it is read out: like its plain text, but a table row is one line
    // with its cells separated by tabs, and a task-list item starts with its box.
    static QString readableText(const QTextDocument &document);

    // Line height of message text, as a percentage of the font's line height.
    static constexpr int lineHeightPercent = 155;
    static constexpr int codeLineHeightPercent = 135;
    // Room above a code block for its header (language and copy button) and below it.
    static constexpr int codeTopMargin = 40;
    static constexpr int codeBottomMargin = 14;
    static constexpr int codeSideMargin = Theme::codeSideMargin();
    // Tables: thin lines in the theme's border colour (the text item fills a cell's background
    // only behind its text, so the header row is set apart by bold text alone).
    static constexpr int tableCellPadding = 6;
    static constexpr int tableLineHeightPercent = 135;
    static constexpr QColor tableBorder = Theme::border();

private:
    void reset();
    void scanForFinishedParts(QStringView text);
    void renderTail(QStringView text);
    void removeTail();
    // Appends rendered Markdown after what the document holds; gives its code blocks.
    QList<CodeBlock> appendMarkdown(QStringView markdown);
    void appendTable(QTextCursor &out, const QTextTable &source);
    void appendFragments(QTextCursor &out, const QTextBlock &block, bool code, bool header) const;
    void appendPlain(QStringView text);

    QTextDocument *m_document;
    Format m_format;
    QColor m_linkColor = Theme::primary();
    bool m_complete = false;

    QString m_shown; // grown by appending, never shared with the caller
    bool m_empty = true; // nothing has been rendered since the last reset
    bool m_afterTable = false; // the document ends in the empty block that follows a table

    // Markdown: the raw text up to m_finished is rendered for good and ends in the document at
    // m_tailPosition; the rest (the tail) is rendered again whenever it changes.
    qsizetype m_finished = 0;
    int m_tailPosition = 0;
    // The last finished block as it was rendered, restored when the tail after it is taken away.
    QTextBlockFormat m_lastFinishedFormat;
    QTextCharFormat m_lastFinishedCharFormat;
    QPointer<QTextList> m_lastFinishedList;
    bool m_finishedRendered = false; // the finished parts produced at least one block
    bool m_tailShown = false;
    QString m_renderedTail;
    QList<CodeBlock> m_finishedCode;
    QList<CodeBlock> m_tailCode;

    // Line scanner state, for finding where finished parts end.
    qsizetype m_scanned = 0; // start of the first line not yet scanned
    bool m_inFence = false;
    QChar m_fenceChar;
    int m_fenceLength = 0;
    bool m_afterBlankLine = false;
    // Tables: the next line starts a block (a table can start there); where the block that may
    // be a table starts (-1: none) and whether its delimiter row has confirmed it; and where the
    // text held back from view starts (-1: nothing is held).
    bool m_blockStart = true;
    qsizetype m_tableStart = -1;
    bool m_tableConfirmed = false;
    qsizetype m_heldFrom = -1;
};
