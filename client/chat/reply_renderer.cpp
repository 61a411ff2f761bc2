#include "reply_renderer.h"

#include "theme.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>

namespace {
// GitHub's dialect is what models write (tables, strikethrough, task lists); raw HTML stays text.
constexpr auto markdownFeatures = QTextDocument::MarkdownFeatures(
    QTextDocument::MarkdownDialectGitHub | QTextDocument::MarkdownNoHTML);

bool isBlank(QStringView line)
{
    for (QChar c : line)
        if (!c.isSpace())
            return false;
    return true;
}

// The run of fence characters a line starts with (after any indentation), or 0 when it has none.
int fenceRun(QStringView line, QChar *fenceChar)
{
    qsizetype i = 0;
    while (i < line.size() && line[i] == u' ')
        ++i;
    if (i >= line.size() || (line[i] != u'`' && line[i] != u'~'))
        return 0;
    const QChar c = line[i];
    qsizetype run = 0;
    while (i + run < line.size() && line[i + run] == c)
        ++run;
    if (run < 3)
        return 0;
    *fenceChar = c;
    return int(run);
}

// After a blank line, a line starting like this begins a new block that cannot belong to what
// came before: lists, indented code and loose list items start otherwise. Anything else simply
// stays in the part still being written a little longer.
bool beginsNewPart(QStringView line)
{
    if (line.isEmpty())
        return false;
    const QChar c = line.front();
    return c.isLetter() || c == u'#' || c == u'`' || c == u'~' || c == u'>' || c == u'|';
}

// A line without its indentation and quote marks: what a table inside a quote is read from.
QStringView blockContent(QStringView line)
{
    qsizetype i = 0;
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t' || line[i] == u'>'))
        ++i;
    return line.sliced(i);
}

bool onlyDelimiterCharacters(QStringView content)
{
    for (QChar c : content)
        if (c != u'|' && c != u'-' && c != u':' && c != u' ' && c != u'\t')
            return false;
    return true;
}

// The line under a table's header row: cells of dashes, optionally with colons for alignment.
bool isDelimiterRow(QStringView content)
{
    return onlyDelimiterCharacters(content) && content.contains(u'-');
}

bool isCode(const QTextBlock &block)
{
    const QTextBlockFormat format = block.blockFormat();
    return format.hasProperty(QTextFormat::BlockCodeFence) || format.hasProperty(QTextFormat::BlockCodeLanguage);
}
} // namespace

ReplyRenderer::ReplyRenderer(QTextDocument *document, Format format)
    : m_document(document)
    , m_format(format)
{
    // Replaced parts would otherwise pile up in the undo history for the life of the message.
    m_document->setUndoRedoEnabled(false);
    reset();
}

void ReplyRenderer::reset()
{
    QTextCursor cursor(m_document);
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    if (QTextList *list = cursor.currentList())
        list->remove(cursor.block());
    cursor.setBlockFormat(QTextBlockFormat());
    cursor.setBlockCharFormat(QTextCharFormat());
    cursor.endEditBlock();
    m_shown.clear();
    m_empty = true;
    m_afterTable = false;
    m_finished = 0;
    m_tailPosition = 0;
    m_finishedRendered = false;
    m_tailShown = false;
    m_renderedTail.clear();
    m_finishedCode.clear();
    m_tailCode.clear();
    m_scanned = 0;
    m_inFence = false;
    m_fenceLength = 0;
    m_afterBlankLine = false;
    m_blockStart = true;
    m_tableStart = -1;
    m_tableConfirmed = false;
    m_heldFrom = -1;
}

void ReplyRenderer::show(QStringView text)
{
    if (!text.startsWith(m_shown))
        reset();
    qsizetype usable = text.size();
    // Half a surrogate pair is no character yet; it is shown with its other half.
    if (usable > 0 && text.at(usable - 1).isHighSurrogate())
        --usable;
    if (usable <= m_shown.size())
        return;
    const QStringView shown = text.first(usable);

    // One edit: the text item lays out and redraws the changed range once.
    QTextCursor edit(m_document);
    edit.beginEditBlock();
    if (m_format == Format::PlainText) {
        appendPlain(shown.sliced(m_shown.size()));
    } else {
        scanForFinishedParts(shown);
        renderTail(shown);
    }
    edit.endEditBlock();
    m_shown.append(shown.sliced(m_shown.size()));
}

void ReplyRenderer::appendPlain(QStringView text)
{
    QTextCursor cursor(m_document);
    cursor.movePosition(QTextCursor::End);
    if (m_empty) {
        QTextBlockFormat format;
        format.setLineHeight(lineHeightPercent, QTextBlockFormat::ProportionalHeight);
        cursor.setBlockFormat(format);
        m_empty = false;
    }
    // New lines take the block format of the line they split, line height included.
    cursor.insertText(text.toString());
}

void ReplyRenderer::scanForFinishedParts(QStringView text)
{
    qsizetype boundary = -1;
    while (m_scanned < text.size()) {
        const qsizetype lineEnd = text.indexOf(u'\n', m_scanned);
        const bool complete = lineEnd >= 0;
        QStringView line = text.sliced(m_scanned, (complete ? lineEnd : text.size()) - m_scanned);
        if (m_afterBlankLine && !m_inFence && m_scanned > m_finished && beginsNewPart(line))
            boundary = m_scanned;
        if (!complete)
            break; // the line being written is looked at again once it is complete
        if (line.endsWith(u'\r'))
            line.chop(1);
        QChar fenceChar;
        const int run = fenceRun(line, &fenceChar);
        if (m_inFence) {
            if (run >= m_fenceLength && fenceChar == m_fenceChar
                && isBlank(line.sliced(line.indexOf(fenceChar) + run)))
                m_inFence = false;
            m_afterBlankLine = false;
            m_blockStart = !m_inFence;
        } else {
            m_afterBlankLine = isBlank(line);
            const QStringView content = blockContent(line);
            if (isBlank(content)) {
                m_tableStart = -1; // a blank line, or a blank quote line, ends a table
                m_tableConfirmed = false;
                m_blockStart = true;
                m_scanned = lineEnd + 1;
                continue;
            }
            if (m_tableStart >= 0 && !m_tableConfirmed) {
                if (isDelimiterRow(content))
                    m_tableConfirmed = true;
                else
                    m_tableStart = -1;
            } else if (m_tableStart < 0 && m_blockStart && content.startsWith(u'|')) {
                m_tableStart = m_scanned;
            }
            // Inside a table every line is a row, a fence included. Elsewhere a backtick run
            // followed by another backtick on the line is inline code, no fence.
            if (m_tableStart < 0 && run > 0
                && !(fenceChar == u'`' && line.sliced(line.indexOf(fenceChar) + run).contains(u'`'))) {
                m_inFence = true;
                m_fenceChar = fenceChar;
                m_fenceLength = run;
            }
            // A heading is one line; the line after it starts a block of its own.
            m_blockStart = content.startsWith(u'#');
        }
        m_scanned = lineEnd + 1;
    }

    // What may be a table is held back while the line being written could still make it one.
    const QStringView writing = blockContent(text.sliced(m_scanned));
    if (m_inFence)
        m_heldFrom = -1;
    else if (m_tableConfirmed)
        m_heldFrom = m_tableStart;
    else if (m_tableStart >= 0)
        m_heldFrom = onlyDelimiterCharacters(writing) ? m_tableStart : -1;
    else
        m_heldFrom = m_blockStart && writing.startsWith(u'|') ? m_scanned : -1;

    if (boundary <= m_finished)
        return;

    removeTail();
    m_finishedCode += appendMarkdown(text.sliced(m_finished, boundary - m_finished));
    m_finished = boundary;
    m_finishedRendered = !m_empty;
    m_tailPosition = m_document->characterCount() - 1;
    const QTextBlock last = m_document->lastBlock();
    m_lastFinishedFormat = last.blockFormat();
    m_lastFinishedCharFormat = last.charFormat();
    m_lastFinishedList = last.textList();
}

void ReplyRenderer::setComplete(bool complete)
{
    if (m_complete == complete)
        return;
    m_complete = complete;
    if (m_format == Format::Markdown && m_heldFrom >= 0) {
        QTextCursor edit(m_document);
        edit.beginEditBlock();
        renderTail(m_shown);
        edit.endEditBlock();
    }
}

void ReplyRenderer::renderTail(QStringView text)
{
    const bool holding = !m_complete && m_heldFrom >= m_finished;
    const QStringView tail = text.sliced(m_finished, (holding ? m_heldFrom : text.size()) - m_finished);
    if (m_tailShown && tail == m_renderedTail)
        return;
    removeTail();
    m_tailCode = appendMarkdown(tail);
    m_renderedTail = tail.toString();
    m_tailShown = true;
}

void ReplyRenderer::removeTail()
{
    QTextCursor cursor(m_document);
    const int end = m_document->characterCount() - 1;
    if (!m_finishedRendered) {
        // Nothing finished is shown: the tail is the whole document, first block included.
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
        if (QTextList *list = cursor.currentList())
            list->remove(cursor.block());
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.setBlockCharFormat(QTextCharFormat());
        m_empty = true;
        m_afterTable = false;
    } else if (m_tailPosition < end) {
        cursor.setPosition(m_tailPosition);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        // Where the last finished block is empty (the one after a table), the document gives it
        // the format and list of the first removed block; it gets its own back.
        const QTextBlock last = cursor.block();
        if (last.textList() != m_lastFinishedList) {
            if (QTextList *list = last.textList())
                list->remove(last);
            if (m_lastFinishedList)
                m_lastFinishedList->add(last);
        }
        if (cursor.block().blockFormat() != m_lastFinishedFormat) {
            QTextBlockFormat format = m_lastFinishedFormat;
            format.clearProperty(QTextFormat::ObjectIndex);
            cursor.setBlockFormat(format);
        }
        if (cursor.block().charFormat() != m_lastFinishedCharFormat)
            cursor.setBlockCharFormat(m_lastFinishedCharFormat);
    }
    m_tailShown = false;
    m_renderedTail.clear();
    m_tailCode.clear();
}

QList<ReplyRenderer::CodeBlock> ReplyRenderer::appendMarkdown(QStringView markdown)
{
    QList<CodeBlock> code;
    if (isBlank(markdown))
        return code;

    // Qt's own Markdown reader (md4c) builds the part in a scratch document; it is copied over
    // block by block, so that images become their alt text (the view never fetches them), links
    // and code get this theme's look and every block keeps the message's line height.
    QTextDocument scratch;
    scratch.setDefaultFont(m_document->defaultFont());
    scratch.setMarkdown(markdown.toString(), markdownFeatures);

    QTextCursor out(m_document);
    out.movePosition(QTextCursor::End);
    QHash<QTextList *, QTextList *> lists;
    for (auto it = scratch.rootFrame()->begin(); !it.atEnd(); ++it) {
        if (const auto *table = qobject_cast<const QTextTable *>(it.currentFrame())) {
            appendTable(out, *table);
            continue;
        }
        const QTextBlock block = it.currentBlock();
        if (!block.isValid())
            continue; // the reader makes no other frames
        // A part that opens with a table gets an empty block before it, which the whole text
        // does not have when something stands before the table.
        if (!m_empty && block == scratch.begin() && block.length() == 1) {
            auto next = it;
            if (!(++next).atEnd() && next.currentFrame())
                continue;
        }

        QTextBlockFormat format = block.blockFormat();
        format.clearProperty(QTextFormat::ObjectIndex);
        const bool blockIsCode = isCode(block);
        const bool firstOfCode = blockIsCode && !(block.previous().isValid() && isCode(block.previous()));
        const bool lastOfCode = blockIsCode && !(block.next().isValid() && isCode(block.next()));
        if (blockIsCode) {
            // Long code lines wrap inside the bubble rather than run out of it.
            format.setNonBreakableLines(false);
            format.setLeftMargin(format.leftMargin() + codeSideMargin);
            format.setRightMargin(codeSideMargin);
            format.setTopMargin(firstOfCode ? codeTopMargin : 0);
            format.setBottomMargin(lastOfCode ? codeBottomMargin : 0);
            format.setLineHeight(codeLineHeightPercent, QTextBlockFormat::ProportionalHeight);
        } else {
            format.setLineHeight(lineHeightPercent, QTextBlockFormat::ProportionalHeight);
        }

        if (m_empty) {
            out.setBlockFormat(format);
            out.setBlockCharFormat(block.charFormat());
            m_empty = false;
        } else if (m_afterTable) {
            // The block that follows a table in the document takes the one after it here.
            out.setBlockFormat(format);
            out.setBlockCharFormat(block.charFormat());
            m_afterTable = false;
        } else {
            out.insertBlock(format, block.charFormat());
        }
        if (QTextList *list = block.textList()) {
            const auto known = lists.constFind(list);
            if (known == lists.constEnd())
                lists.insert(list, out.createList(list->format()));
            else
                known.value()->add(out.block());
        }
        appendFragments(out, block, blockIsCode, false);

        if (blockIsCode) {
            if (firstOfCode) {
                CodeBlock started;
                started.start = out.block().position();
                started.language = block.blockFormat().stringProperty(QTextFormat::BlockCodeLanguage);
                code.append(started);
            } else {
                code.last().code += u'\n';
            }
            code.last().code += block.text();
            code.last().end = out.block().position() + out.block().length() - 1;
        }
    }
    return code;
}

void ReplyRenderer::appendFragments(QTextCursor &out, const QTextBlock &block, bool code, bool header) const
{
    const bool quoted = block.blockFormat().hasProperty(QTextFormat::BlockQuoteLevel);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        QTextCharFormat charFormat = fragment.charFormat();
        QString text = fragment.text();
        if (charFormat.isImageFormat()) {
            text = charFormat.stringProperty(QTextFormat::ImageAltText);
            charFormat = QTextCharFormat();
            charFormat.setFontItalic(true);
        }
        if (charFormat.isAnchor()) {
            charFormat.setForeground(m_linkColor);
            charFormat.setFontUnderline(true);
        } else if (quoted && !charFormat.hasProperty(QTextFormat::ForegroundBrush)) {
            charFormat.setForeground(Theme::quoteText());
        }
        if (!code && charFormat.fontFixedPitch())
            charFormat.setBackground(Theme::inlineCodeBackground());
        // The reader makes only plain header text bold; emphasised or linked words stay so.
        if (header)
            charFormat.setFontWeight(QFont::Bold);
        if (!text.isEmpty())
            out.insertText(text, charFormat);
    }
}

void ReplyRenderer::appendTable(QTextCursor &out, const QTextTable &source)
{
    // The reader's own table format draws thick grey lines; this one is drawn in the theme.
    QTextTableFormat format;
    format.setBorder(1);
    format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    format.setBorderBrush(tableBorder);
    format.setBorderCollapse(true);
    format.setCellSpacing(0);
    format.setCellPadding(tableCellPadding);
    format.setHeaderRowCount(1);
    format.setTopMargin(6);
    format.setBottomMargin(6);
    // No width: the table is as wide as its cells need, and never wider than the bubble, where
    // its cells wrap their text instead.
    QTextTable *table = out.insertTable(source.rows(), source.columns(), format);
    for (int row = 0; row < source.rows(); ++row) {
        for (int column = 0; column < source.columns(); ++column) {
            const QTextTableCell from = source.cellAt(row, column);
            const QTextTableCell to = table->cellAt(row, column);
            if (!from.isValid() || !to.isValid())
                continue;
            QTextCursor cell = to.firstCursorPosition();
            bool first = true;
            for (QTextBlock block = from.firstCursorPosition().block();
                 block.isValid() && block.position() < from.lastPosition() + 1; block = block.next()) {
                QTextBlockFormat blockFormat = block.blockFormat();
                blockFormat.setLineHeight(tableLineHeightPercent, QTextBlockFormat::ProportionalHeight);
                if (first)
                    cell.setBlockFormat(blockFormat);
                else
                    cell.insertBlock(blockFormat, block.charFormat());
                first = false;
                appendFragments(cell, block, false, row == 0);
            }
        }
    }
    out.movePosition(QTextCursor::End);
    m_empty = false;
    m_afterTable = true;
}

QString ReplyRenderer::readableText(const QTextDocument &document)
{
    QStringList lines;
    const auto blockText = [](const QTextBlock &block) {
        QString text = block.text();
        text.replace(QChar::Nbsp, u' ').replace(QChar::LineSeparator, u'\n');
        switch (block.blockFormat().marker()) {
        case QTextBlockFormat::MarkerType::Checked:
            return QStringLiteral("\u2612 ") + text;
        case QTextBlockFormat::MarkerType::Unchecked:
            return QStringLiteral("\u2610 ") + text;
        default:
            return text;
        }
    };
    for (auto it = document.rootFrame()->begin(); !it.atEnd(); ++it) {
        if (const auto *table = qobject_cast<const QTextTable *>(it.currentFrame())) {
            for (int row = 0; row < table->rows(); ++row) {
                QStringList cells;
                for (int column = 0; column < table->columns(); ++column) {
                    const QTextTableCell cell = table->cellAt(row, column);
                    QStringList cellLines;
                    for (QTextBlock block = cell.firstCursorPosition().block();
                         block.isValid() && block.position() < cell.lastPosition() + 1; block = block.next())
                        cellLines.append(blockText(block));
                    cells.append(cellLines.join(u' '));
                }
                lines.append(cells.join(u'\t'));
            }
        } else if (it.currentBlock().isValid()) {
            lines.append(blockText(it.currentBlock()));
        }
    }
    return lines.join(u'\n');
}
