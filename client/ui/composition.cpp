#include "composition.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QQuickItem>

namespace {
QString composing(const QQuickItem *field)
{
    return field->property("preeditText").toString();
}
} // namespace

void Composition::commit(QQuickItem *field)
{
    if (!field || composing(field).isEmpty())
        return;
    if (field->hasActiveFocus()) {
        // The input method commits what it shows where it can (IBus, Fcitx, macOS). Windows'
        // input context cannot commit on request; resetting it commits the composition instead.
        QInputMethod *inputMethod = QGuiApplication::inputMethod();
        inputMethod->commit();
        if (!composing(field).isEmpty())
            inputMethod->reset();
    }
    // No input method did: the field takes the text it shows as typed.
    const QString left = composing(field);
    if (!left.isEmpty()) {
        QInputMethodEvent event;
        event.setCommitString(left);
        QCoreApplication::sendEvent(field, &event);
    }
}
