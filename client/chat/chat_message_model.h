#pragma once

#include "chat_message.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <memory>

// One message as the view reads it. The view holds the message itself, not a copy of its text,
// and is told only how long the text has grown: a reply's whole text passing into QML with each
// piece would cost a copy and a script string the size of the reply per piece.
class ChatMessageRef {
    Q_GADGET

public:
    ChatMessageRef() = default;
    explicit ChatMessageRef(std::shared_ptr<const ChatMessage> message)
        : m_message(std::move(message))
    {
    }
    const ChatMessage *get() const { return m_message.get(); }
    explicit operator bool() const { return bool(m_message); }
    bool operator==(const ChatMessageRef &) const = default;

private:
    std::shared_ptr<const ChatMessage> m_message;
};

// The conversation on screen. Messages are shared so a streaming reply can keep its own
// reference to the message it fills, even after the list has been cleared under it.
class ChatMessageModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat screen state")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role { RoleRole = Qt::UserRole + 1, ContentRole, StreamingRole, MessageRole, LengthRole };

    using Message = std::shared_ptr<ChatMessage>;

    explicit ChatMessageModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<Message> &messages() const { return m_messages; }
    bool isEmpty() const { return m_messages.isEmpty(); }
    void append(const Message &message);
    void remove(const Message &message);
    void clear();
    // The message's content changed in place: refresh its one row, if it is still listed.
    void contentChanged(const Message &message);
    // Marks the message whose reply is still arriving; its view may hold back work until the end.
    void setStreaming(const Message &message, bool streaming);
    bool isStreaming(const Message &message) const { return message && message == m_streaming; }

Q_SIGNALS:
    void countChanged();

private:
    qsizetype rowOf(const Message &message) const;

    QList<Message> m_messages;
    Message m_streaming;
};
