#include "secret_field.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQuickItem>
#include <QtQml/qqml.h>
#include <QQuickWindow>
#include <QSet>

#include <algorithm>
#include <memory>

namespace {
// The echo mode of a TextInput that shows its characters (TextInput.Normal).
constexpr int normalEcho = 0;

QString accessibleAttachedText(const QQuickItem *item, const char *name)
{
    // Qt Quick's Accessible attached object is a child of the item it is attached to.
    for (const QObject *child : item->children())
        if (child->inherits("QQuickAccessibleAttached"))
            return child->property(name).toString();
    return {};
}

// The field as the bus sees it: the role, name, states and geometry of the TextInput, and of its
// text only what the screen shows (the bullets while it hides its text). Qt's own interface for a
// TextInput reads its "text" property, which is the secret itself.
class SecretFieldAccessible : public QAccessibleObject,
                              public QAccessibleTextInterface,
                              public QAccessibleActionInterface {
public:
    explicit SecretFieldAccessible(QQuickItem *item)
        : QAccessibleObject(item)
    {
    }

    QQuickItem *item() const { return static_cast<QQuickItem *>(object()); }
    // What the screen shows.
    QString shown() const
    {
        return SecretField::hidesText(item()) ? item()->property("displayText").toString()
                                              : item()->property("text").toString();
    }

    QWindow *window() const override { return item()->window(); }

    QAccessibleInterface *parent() const override
    {
        QQuickWindow *window = item()->window();
        QQuickItem *content = window ? window->contentItem() : nullptr;
        // The nearest ancestor that lists this field among its accessible children.
        for (QQuickItem *ancestor = item()->parentItem(); ancestor; ancestor = ancestor->parentItem()) {
            if (ancestor == content)
                return QAccessible::queryAccessibleInterface(window);
            QAccessibleInterface *candidate = QAccessible::queryAccessibleInterface(ancestor);
            if (candidate && candidate->indexOfChild(this) >= 0)
                return candidate;
        }
        return nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text kind) const override
    {
        switch (kind) {
        case QAccessible::Name:
            return accessibleAttachedText(item(), "name");
        case QAccessible::Description:
            return accessibleAttachedText(item(), "description");
        case QAccessible::Value:
            return shown();
        default:
            return {};
        }
    }
    void setText(QAccessible::Text kind, const QString &text) override
    {
        // Writing a secret in reveals nothing.
        if (kind == QAccessible::Value && !item()->property("readOnly").toBool())
            item()->setProperty("text", text);
    }

    QRect rect() const override
    {
        if (!item()->window() || !item()->isVisible())
            return {};
        return QRect(item()->mapToGlobal(QPointF(0, 0)).toPoint(), QSize(int(item()->width()), int(item()->height())));
    }
    QAccessible::Role role() const override { return QAccessible::EditableText; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        const QQuickWindow *window = item()->window();
        state.invisible = !window || !window->isVisible() || !item()->isVisible() || qFuzzyIsNull(item()->opacity());
        state.disabled = !item()->isEnabled();
        state.focusable = true;
        state.focused = item()->hasActiveFocus();
        state.editable = !item()->property("readOnly").toBool();
        state.readOnly = !state.editable;
        state.selectableText = true;
        state.passwordEdit = item()->property("echoMode").toInt() != normalEcho;
        return state;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }

    // The text interface, over what the screen shows.
    QString text(int startOffset, int endOffset) const override
    {
        const QString visible = shown();
        const int start = std::clamp(startOffset, 0, int(visible.size()));
        const int end = endOffset < 0 ? int(visible.size()) : std::clamp(endOffset, start, int(visible.size()));
        return visible.mid(start, end - start);
    }
    int characterCount() const override { return int(shown().size()); }
    int cursorPosition() const override { return item()->property("cursorPosition").toInt(); }
    void setCursorPosition(int position) override { item()->setProperty("cursorPosition", position); }
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = selectionIndex == 0 ? item()->property("selectionStart").toInt() : 0;
        *endOffset = selectionIndex == 0 ? item()->property("selectionEnd").toInt() : 0;
    }
    int selectionCount() const override
    {
        return item()->property("selectionStart").toInt() != item()->property("selectionEnd").toInt() ? 1 : 0;
    }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    QRect characterRect(int offset) const override
    {
        QRectF local;
        if (!QMetaObject::invokeMethod(item(), "positionToRectangle", Q_RETURN_ARG(QRectF, local), Q_ARG(int, offset)))
            return {};
        return QRect(item()->mapToGlobal(local.topLeft()).toPoint(), local.size().toSize());
    }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        Q_UNUSED(offset);
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

    QStringList actionNames() const override { return {setFocusAction()}; }
    void doAction(const QString &actionName) override
    {
        if (actionName == setFocusAction())
            item()->forceActiveFocus();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

// The fields marked so far, from the moment the mark is made (before QML has stored it).
QSet<const QObject *> &markedFields()
{
    static QSet<const QObject *> fields;
    return fields;
}

QAccessibleInterface *secretFieldFactory(const QString &, QObject *object)
{
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item || !markedFields().contains(object))
        return nullptr;
    return new SecretFieldAccessible(item);
}

QAccessible::UpdateHandler previousUpdateHandler = nullptr;

// Text-change events carry the changed text itself: for a field that hides it, the bullets go out
// instead.
void maskSecretTextEvents(QAccessibleEvent *event)
{
    QObject *object = event->object();
    std::unique_ptr<QAccessibleEvent> masked;
    if (object && SecretField::hidesText(object)) {
        const QString bullet = object->property("passwordCharacter").toString().left(1);
        const auto bullets = [&bullet](const QString &text) { return bullet.repeated(text.size()); };
        switch (event->type()) {
        case QAccessible::TextInserted: {
            const auto *inserted = static_cast<QAccessibleTextInsertEvent *>(event);
            masked = std::make_unique<QAccessibleTextInsertEvent>(object, inserted->changePosition(),
                                                                  bullets(inserted->textInserted()));
            break;
        }
        case QAccessible::TextRemoved: {
            const auto *removed = static_cast<QAccessibleTextRemoveEvent *>(event);
            masked = std::make_unique<QAccessibleTextRemoveEvent>(object, removed->changePosition(),
                                                                  bullets(removed->textRemoved()));
            break;
        }
        case QAccessible::TextUpdated: {
            const auto *updated = static_cast<QAccessibleTextUpdateEvent *>(event);
            masked = std::make_unique<QAccessibleTextUpdateEvent>(object, updated->changePosition(),
                                                                  bullets(updated->textRemoved()),
                                                                  bullets(updated->textInserted()));
            break;
        }
        default:
            break;
        }
    }
    QAccessibleEvent *forwarded = masked ? masked.get() : event;
    if (previousUpdateHandler) {
        previousUpdateHandler(forwarded);
        return;
    }
    // No other handler: the platform gets the event, as it does when none is installed.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(forwarded);
    QAccessible::installUpdateHandler(&maskSecretTextEvents);
}

// Installed once the first field is marked, after Qt Quick's own factory: the factory installed
// last is asked first.
void installSecretFieldAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(&secretFieldFactory);
    previousUpdateHandler = QAccessible::installUpdateHandler(&maskSecretTextEvents);
}
} // namespace

SecretField::SecretField(QObject *parent)
    : QObject(parent)
{
}

void SecretField::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    Q_EMIT enabledChanged();
}

SecretField *SecretField::qmlAttachedProperties(QObject *object)
{
    installSecretFieldAccessibility();
    markedFields().insert(object);
    QObject::connect(object, &QObject::destroyed, [object] { markedFields().remove(object); });
    // The field may have reached the bus while it was being made, before this mark: Qt's
    // interface for it, kept since, goes, and the next query gets the field's own.
    if (QAccessible::isActive()) {
        if (QAccessibleInterface *early = QAccessible::queryAccessibleInterface(object);
            early && !dynamic_cast<SecretFieldAccessible *>(early))
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(early));
    }
    return new SecretField(object);
}

bool SecretField::hidesText(QObject *object)
{
    const auto *field = qobject_cast<SecretField *>(qmlAttachedPropertiesObject<SecretField>(object, false));
    return field && field->enabled() && object->property("echoMode").toInt() != normalEcho;
}
