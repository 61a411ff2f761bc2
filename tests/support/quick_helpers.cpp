/*
 * Drives a QML window from a test through the accessibility tree and simulated keys. The name
 * searches share collect(), which walks down from the window's content item; findOne and
 * findButton turn an ambiguous name into null, and pressAccessibly takes that null and reports
 * false, so the calls can be chained. failOnQmlErrors has to run before loadVelmorApp to catch
 * errors logged while loading.
 */
#include "quick_helpers.h"

#include <QAccessible>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTest>

QString accessibleName(QQuickItem *item)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// Visits the parent before its children and, unlike collect(), goes into invisible items too. The
// children are listed after the visit, so ones that visit adds are walked as well.
void walkItems(QQuickItem *item, const std::function<void(QQuickItem *)> &visit)
{
    visit(item);
    for (QQuickItem *child : item->childItems())
        walkItems(child, visit);
}

namespace {
// The outermost visible items with the name: a label inside a banner that already carries the
// same text is not a second element to a screen reader.
// Items marked Accessible.ignored keep their name but are left out of the tree a screen reader
// walks: their accessible parent does not list them.
bool inAccessibleTree(QQuickItem *item)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    QAccessibleInterface *parent = iface ? iface->parent() : nullptr;
    return parent && parent->indexOfChild(iface) >= 0;
}

void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &found)
{
    if (!item->isVisible())
        return;
    // An item with the right name outside the accessible tree does not end the search: its
    // children are still tried.
    if (accessibleName(item) == name && inAccessibleTree(item)) {
        found.append(item);
        return;
    }
    for (QQuickItem *child : item->childItems())
        collect(child, name, found);
}
} // namespace

QList<QQuickItem *> findByAccessibleName(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> found;
    collect(window->contentItem(), name, found);
    return found;
}

QQuickItem *findOne(QQuickWindow *window, const QString &name)
{
    const auto found = findByAccessibleName(window, name);
    return found.size() == 1 ? found.first() : nullptr;
}

namespace {
bool canPress(QQuickItem *item)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
    return iface && iface->actionInterface()
        && iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction());
}
} // namespace

QQuickItem *findButton(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> found = findByAccessibleName(window, name);
    // With a heading and a button both called Save, findOne gives null but this leaves the button.
    // A button inside a container of the same name is not found, since collect() stops at the
    // container.
    found.removeIf([](QQuickItem *item) { return !canPress(item); });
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

QString focusedName(QQuickWindow *window)
{
    QQuickItem *focused = window->activeFocusItem();
    return focused ? accessibleName(focused) : QString();
}

QStringList tabWalk(QQuickWindow *window, int steps, bool backwards)
{
    QStringList names;
    for (int i = 0; i < steps; ++i) {
        // Qt reports Shift+Tab as Key_Backtab with Shift held, so both the key and the modifier
        // change.
        QTest::keyClick(window, backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                        backwards ? Qt::ShiftModifier : Qt::NoModifier);
        names.append(focusedName(window));
    }
    return names;
}

void failOnQmlErrors()
{
    // Matches "Main.qml:12:5: TypeError", with or without the column. Other warnings, such as a
    // binding loop, do not match.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("\\.qml:\\d+(:\\d+)?: (ReferenceError|TypeError|Error: |Unable to assign|Cannot assign)")));
}

QQuickWindow *loadVelmorApp(std::unique_ptr<QQmlApplicationEngine> &engine)
{
    // The style must be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // Replacing the engine destroys the one held before together with its window; the returned
    // pointer is valid only while this engine lives.
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Velmor/CorvaneApp.qml")));
    if (engine->rootObjects().isEmpty())
        return nullptr;
    auto *window = qobject_cast<QQuickWindow *>(engine->rootObjects().first());
    return window && QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

void saveScreenshotIfAsked(QQuickWindow *window, const QString &name)
{
    const QString dir = qEnvironmentVariable("VELMOR_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QTest::qWait(400); // let popups finish opening
    window->grabWindow().save(QDir(dir).filePath(name));
}
