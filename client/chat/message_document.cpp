#include "message_document.h"

#include "platform.h"

#include <QQuickItem>
#include <QElapsedTimer>
#include <QTextDocument>
#include <QUrl>

#include <algorithm>

int CodeBlockModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_blocks.size());
}

QVariant CodeBlockModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const auto &block = m_blocks.at(index.row());
    switch (role) {
    case StartRole:
        return block.start;
    case EndRole:
        return block.end;
    case LanguageRole:
        return block.language;
    default:
        return {};
    }
}

QHash<int, QByteArray> CodeBlockModel::roleNames() const
{
    return {{StartRole, "start"}, {EndRole, "end"}, {LanguageRole, "language"}};
}

void CodeBlockModel::update(const QList<ReplyRenderer::CodeBlock> &blocks)
{
    if (blocks == m_blocks)
        return;
    // While a reply streams, blocks are only appended or the last one grows.
    const qsizetype kept = std::min(m_blocks.size(), blocks.size());
    if (blocks.size() < m_blocks.size()) {
        beginRemoveRows({}, int(blocks.size()), int(m_blocks.size() - 1));
        m_blocks.resize(blocks.size());
        endRemoveRows();
    }
    for (qsizetype row = 0; row < kept; ++row) {
        if (m_blocks.at(row) == blocks.at(row))
            continue;
        m_blocks[row] = blocks.at(row);
        Q_EMIT dataChanged(index(int(row)), index(int(row)));
    }
    if (blocks.size() > m_blocks.size()) {
        beginInsertRows({}, int(m_blocks.size()), int(blocks.size() - 1));
        m_blocks.append(blocks.mid(m_blocks.size()));
        endInsertRows();
    }
}

MessageDocument::MessageDocument(QObject *parent)
    : QObject(parent)
    , m_codeBlocks(new CodeBlockModel(this))
{
    m_accessibleTimer.setSingleShot(true);
    m_accessibleTimer.setInterval(accessibleTextInterval);
    connect(&m_accessibleTimer, &QTimer::timeout, this, &MessageDocument::publishAccessibleText);
    m_renderPause.setSingleShot(true);
    connect(&m_renderPause, &QTimer::timeout, this, [this] { render(false); });
}

MessageDocument::~MessageDocument() = default;

void MessageDocument::setDocument(QQuickTextDocument *document)
{
    if (m_document == document)
        return;
    m_document = document;
    Q_EMIT documentChanged();
    render(true);
}

void MessageDocument::setMessage(const ChatMessageRef &message)
{
    if (m_message == message)
        return;
    m_message = message;
    Q_EMIT messageChanged();
    Q_EMIT contentChanged();
    render(true);
}

void MessageDocument::setLength(int length)
{
    if (m_length == length)
        return;
    m_length = length;
    Q_EMIT lengthChanged();
    if (m_message)
        Q_EMIT contentChanged();
    render(false);
}

void MessageDocument::setContent(const QString &content)
{
    if (m_content == content)
        return;
    m_content = content;
    if (!m_message)
        Q_EMIT contentChanged();
    render(false);
}

void MessageDocument::setMarkdown(bool markdown)
{
    if (m_markdown == markdown)
        return;
    m_markdown = markdown;
    Q_EMIT markdownChanged();
    render(true);
}

void MessageDocument::setStreaming(bool streaming)
{
    if (m_streaming == streaming)
        return;
    m_streaming = streaming;
    Q_EMIT streamingChanged();
    if (!m_streaming) {
        m_renderPause.stop();
        render(false); // what waited, a table still held back included, is shown at once
        publishAccessibleText(); // the finished reply is announced at once
    }
}

void MessageDocument::setLinkColor(const QColor &color)
{
    if (m_linkColor == color)
        return;
    m_linkColor = color;
    Q_EMIT linkColorChanged();
    render(true);
}

void MessageDocument::componentComplete()
{
    m_complete = true;
    render(true);
}

void MessageDocument::render(bool fromScratch)
{
    // Until QML has set every property, a render would only be thrown away.
    if (!m_complete || !m_document || !m_document->textDocument())
        return;
    if (!fromScratch && m_renderer && m_renderPause.isActive())
        return; // shown when the pause ends
    if (fromScratch || !m_renderer) {
        m_renderer = std::make_unique<ReplyRenderer>(
            m_document->textDocument(),
            m_markdown ? ReplyRenderer::Format::Markdown : ReplyRenderer::Format::PlainText);
        m_renderer->setLinkColor(m_linkColor);
    }
    QElapsedTimer took;
    took.start();
    m_renderer->setComplete(!m_streaming);
    m_renderer->show(text());
    // Pieces that arrive during the pause are shown together when it ends.
    if (m_streaming && took.elapsed() >= Platform::instance().timeLimits().slowRender.count())
        m_renderPause.start(int(3 * took.elapsed()));
    m_codeBlocks->update(m_renderer->codeBlocks());
    updateViewportCulling();

    if (!m_streaming)
        publishAccessibleText();
    else if (!m_accessibleTimer.isActive())
        m_accessibleTimer.start();
}

void MessageDocument::updateViewportCulling()
{
    // Qt's TextEdit builds scene nodes only for the lines in view once its text is long, but it
    // decides so only when its `text` property is set, and this document grows through a cursor.
    // Without the same decision here, every frame of a long reply rebuilt and drew the nodes of
    // the whole message, so each piece cost more than the one before.
    auto *item = qobject_cast<QQuickItem *>(m_document->parent());
    if (!item)
        return;
    const bool large = m_document->textDocument()->characterCount() > largeTextSize;
    if (large == item->flags().testFlag(QQuickItem::ItemObservesViewport))
        return;
    item->setFlag(QQuickItem::ItemObservesViewport, large);
    // The nodes built so far cover the whole text; build them again for the lines in view only.
    QMetaObject::invokeMethod(item, large ? "updateWholeDocument" : "q_invalidate");
}

void MessageDocument::publishAccessibleText()
{
    m_accessibleTimer.stop();
    // A reply is read out as it is shown, without its Markdown marks, a table row by row.
    QString text = m_markdown && m_document && m_document->textDocument()
        ? ReplyRenderer::readableText(*m_document->textDocument())
        : this->text().toString();
    if (text == m_accessibleText)
        return;
    m_accessibleText = std::move(text);
    Q_EMIT accessibleTextChanged();
}

void MessageDocument::copyMessage() const
{
    Platform::instance().setClipboardText(text().toString());
}

void MessageDocument::copyCode(int index) const
{
    const auto &blocks = m_codeBlocks->blocks();
    if (index >= 0 && index < blocks.size())
        Platform::instance().setClipboardText(blocks.at(index).code);
}

bool MessageDocument::isOpenableLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    if (!url.isValid())
        return false;
    if (scheme == QLatin1String("mailto"))
        return !url.path().isEmpty();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

void MessageDocument::openLink(const QString &link) const
{
    const QUrl url(link, QUrl::StrictMode);
    if (isOpenableLink(url))
        Platform::instance().openUrl(url);
}
