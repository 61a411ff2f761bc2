/*
 * Connects the action to one frameSwapped of the item's window, at once when there is a window,
 * else through windowChanged.
 */
#include "first_frame.h"

#include <QQuickItem>
#include <QQuickWindow>

#include <memory>

void afterNextFrame(QQuickItem *item, QObject *context, std::function<void()> action)
{
    // frameSwapped may come from the render thread: queued, the action runs on the context's.
    const auto whenShown = [context, action = std::move(action)](QQuickWindow *window) {
        if (!window)
            return false;
        QObject::connect(window, &QQuickWindow::frameSwapped, context, action,
                         Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
        return true;
    };
    if (whenShown(item->window()))
        return;
    // The handler needs its own connection to end it. The shared pointer exists before connect
    // returns that connection, and the lambda's copy keeps it alive.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(item, &QQuickItem::windowChanged, context, [whenShown, connection](QQuickWindow *window) {
        if (whenShown(window))
            QObject::disconnect(*connection);
    });
}
