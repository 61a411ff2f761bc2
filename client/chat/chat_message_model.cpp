#include "chat_message_model.h"

ChatMessageModel::ChatMessageModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

int ChatMessageModel::rowCount(const QModelIndex &parent) const
{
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
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatMessageModel::roleNames() const
{
    return {{RoleRole, "role"}, {ContentRole, "content"}};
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
    Q_EMIT dataChanged(changed, changed, {ContentRole, Qt::DisplayRole});
}

qsizetype ChatMessageModel::rowOf(const Message &message) const
{
    // The message being filled is almost always the last one.
    for (qsizetype row = m_messages.size() - 1; row >= 0; --row)
        if (m_messages.at(row) == message)
            return row;
    return -1;
}
