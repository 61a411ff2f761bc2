/*
 * Keeps a flat list of shared messages and announces each change to it. A caller appends a
 * message, fills its text in place and then calls contentChanged, which makes views read that row
 * again through data(). Messages are matched by pointer, so two with equal text stay distinct, and
 * a message no longer listed is passed over.
 */
#include "chat_message_model.h"

#include <utility>

ChatMessageModel::ChatMessageModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int ChatMessageModel::rowCount(const QModelIndex &parent) const
{
    // Rows have no children; a valid parent must give 0 or a tree view would nest the list within
    // itself.
    return parent.isValid() ? 0 : int(m_messages.size());
}

QVariant ChatMessageModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ChatMessage &message = *m_messages.at(index.row());
    switch (role) {
    case RoleRole:
        return message.role;
    case Qt::DisplayRole:
    case ContentRole:
        return message.content;
    case StreamingRole:
        return m_messages.at(index.row()) == m_streaming;
    case MessageRole:
        return QVariant::fromValue(ChatMessageRef(m_messages.at(index.row())));
    case LengthRole:
        // Counts UTF-16 units, so an emoji outside the basic plane adds 2.
        return int(message.content.size());
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatMessageModel::roleNames() const
{
    return {{RoleRole, "role"},
            {ContentRole, "content"},
            {StreamingRole, "streaming"},
            {MessageRole, "message"},
            {LengthRole, "length"}};
}

void ChatMessageModel::append(const Message &message)
{
    const int row = int(m_messages.size());
    beginInsertRows({}, row, row);
    m_messages.append(message);
    endInsertRows();
    Q_EMIT countChanged();
}

void ChatMessageModel::remove(const Message &message)
{
    const qsizetype row = rowOf(message);
    if (row < 0)
        return;
    // The row must still be in the list here; views are told before and after the removal.
    beginRemoveRows({}, int(row), int(row));
    m_messages.removeAt(row);
    endRemoveRows();
    Q_EMIT countChanged();
}

void ChatMessageModel::clear()
{
    if (m_messages.isEmpty())
        return;
    beginResetModel();
    m_messages.clear();
    endResetModel();
    Q_EMIT countChanged();
}

void ChatMessageModel::contentChanged(const Message &message)
{
    const qsizetype row = rowOf(message);
    if (row < 0)
        return;
    const QModelIndex changed = index(int(row));
    Q_EMIT dataChanged(changed, changed, {ContentRole, Qt::DisplayRole, LengthRole});
}

void ChatMessageModel::setStreaming(const Message &message, bool streaming)
{
    if (streaming == isStreaming(message))
        return;
    // Switched before the signals, so a view reading data() in response sees the new state. With A
    // streaming, marking B refreshes both rows, while unmarking B returns above and leaves A
    // marked.
    const Message previous = std::exchange(m_streaming, streaming ? message : Message());
    QList<Message> changed{message};
    if (previous && previous != message)
        changed.append(previous);
    for (const Message &each : changed) {
        const qsizetype row = rowOf(each);
        // clear() keeps m_streaming, so a reply can end after its row has gone.
        if (row < 0)
            continue;
        const QModelIndex index = this->index(int(row));
        Q_EMIT dataChanged(index, index, {StreamingRole});
    }
}

qsizetype ChatMessageModel::rowOf(const Message &message) const
{
    // The message being filled is almost always the last one.
    for (qsizetype row = m_messages.size() - 1; row >= 0; --row)
        if (m_messages.at(row) == message)
            return row;
    return -1;
}
