#include "quick_helpers.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

QString accessibleName(QQuickItem *item)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    return iface ? iface->text(QAccessible::Name) : QString();
}

void walkItems(QQuickItem *item, const std::function<void(QQuickItem *)> &visit)
{
    visit(item);
    for (QQuickItem *child : item->childItems())
        walkItems(child, visit);
}

QList<QQuickItem *> findByAccessibleName(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> found;
    walkItems(window->contentItem(), [&](QQuickItem *item) {
        if (item->isVisible() && accessibleName(item) == name)
            found.append(item);
    });
    return found;
}

QQuickItem *findOne(QQuickWindow *window, const QString &name)
{
    const auto found = findByAccessibleName(window, name);
    return found.size() == 1 ? found.first() : nullptr;
}

bool pressAccessibly(QQuickItem *item)
{
    QAccessibleInterface *iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    if (!iface || !iface->actionInterface()
        || !iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()))
        return false;
    iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    return true;
}

void typeText(QQuickWindow *window, const QString &text)
{
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}
