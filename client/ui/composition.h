#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQuickItem;
Q_MOC_INCLUDE(<QQuickItem>)

// An input method's composition (Chinese, Japanese, Korean) in a text field: the text it shows
// is not yet the field's text until the input method commits it.
class Composition : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // Makes the text being composed in the field part of its text, now. Nothing when nothing is
    // being composed.
    Q_INVOKABLE static void commit(QQuickItem *field);
};
