#pragma once

#include "ollama_api.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <memory>

// The conversation on screen. Messages are shared so a streaming reply can keep its own
// reference to the message it fills, even after the list has been cleared under it.
class ChatMessageModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat screen state")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role { RoleRole = Qt::UserRole + 1, ContentRole, StreamingRole };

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
