#pragma once

#include "chat_message_model.h"
#include "reply_renderer.h"

#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickTextDocument>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <memory>

// Where the code blocks of a message lie in its document, for the surfaces and "Copy code"
// buttons laid over them. Updated in place while a block grows, so its items are not rebuilt.
class CodeBlockModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by a message document")

public:
    enum Role { StartRole = Qt::UserRole + 1, EndRole, LanguageRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void update(const QList<ReplyRenderer::CodeBlock> &blocks);
    const QList<ReplyRenderer::CodeBlock> &blocks() const { return m_blocks; }

private:
    QList<ReplyRenderer::CodeBlock> m_blocks;
};

// The text of one message bubble: renders the message into the bubble's text document as it
// grows (Markdown for replies, plain text for the user's own messages), gives the bubble its
// accessible text without one full-text change per piece, and carries out the bubble's copy and
// link actions through the platform.
class MessageDocument : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

    Q_PROPERTY(QQuickTextDocument *document READ document WRITE setDocument NOTIFY documentChanged)
    // The text comes either from a message of the conversation, read in place whenever `length`
    // says it grew, or, for a text that is not a listed message, from `content`.
    Q_PROPERTY(ChatMessageRef message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(int length READ length WRITE setLength NOTIFY lengthChanged)
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY contentChanged)
    Q_PROPERTY(bool markdown READ markdown WRITE setMarkdown NOTIFY markdownChanged)
    Q_PROPERTY(bool streaming READ streaming WRITE setStreaming NOTIFY streamingChanged)
    Q_PROPERTY(QColor linkColor READ linkColor WRITE setLinkColor NOTIFY linkColorChanged)
    Q_PROPERTY(QString accessibleText READ accessibleText NOTIFY accessibleTextChanged)
    Q_PROPERTY(CodeBlockModel *codeBlocks READ codeBlocks CONSTANT)

public:
    explicit MessageDocument(QObject *parent = nullptr);
    ~MessageDocument() override;

    QQuickTextDocument *document() const { return m_document; }
    void setDocument(QQuickTextDocument *document);
    ChatMessageRef message() const { return m_message; }
    void setMessage(const ChatMessageRef &message);
    int length() const { return m_length; }
    void setLength(int length);
    QString content() const { return text().toString(); }
    void setContent(const QString &content);
    bool markdown() const { return m_markdown; }
    void setMarkdown(bool markdown);
    bool streaming() const { return m_streaming; }
    void setStreaming(bool streaming);
    QColor linkColor() const { return m_linkColor; }
    void setLinkColor(const QColor &color);
    QString accessibleText() const { return m_accessibleText; }
    CodeBlockModel *codeBlocks() const { return m_codeBlocks; }

    // The message as written (raw Markdown for a reply) goes to the clipboard.
    Q_INVOKABLE void copyMessage() const;
    Q_INVOKABLE void copyCode(int index) const;
    // Opens a clicked link in the browser, if it is a web or mail link.
    Q_INVOKABLE void openLink(const QString &link) const;
    static bool isOpenableLink(const QUrl &url);

    // While a reply streams, its accessible text changes at most this often.
    static constexpr int accessibleTextInterval = 300;
    // Above this many characters only the lines in view get scene nodes (the threshold Qt's own
    // TextEdit applies when its text is set whole).
    static constexpr int largeTextSize = 10000;

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void documentChanged();
    void messageChanged();
    void lengthChanged();
    void contentChanged();
    void markdownChanged();
    void streamingChanged();
    void linkColorChanged();
    void accessibleTextChanged();

private:
    QStringView text() const { return m_message ? QStringView(m_message.get()->content) : QStringView(m_content); }
    void render(bool fromScratch);
    void publishAccessibleText();
    void updateViewportCulling();

    QPointer<QQuickTextDocument> m_document;
    std::unique_ptr<ReplyRenderer> m_renderer;
    ChatMessageRef m_message;
    int m_length = 0;
    QString m_content;
    bool m_markdown = false;
    bool m_streaming = false;
    bool m_complete = false;
    QColor m_linkColor = Theme::primary();
    QString m_accessibleText;
    QTimer m_accessibleTimer;
    // While a render is slow (a reply that is one endless paragraph is rendered anew with each
    // piece), the pieces that arrive in the next few moments are shown together.
    QTimer m_renderPause;
    CodeBlockModel *m_codeBlocks;
};
