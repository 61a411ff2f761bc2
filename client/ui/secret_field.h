#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// Marks a TextInput that holds a secret (the API token, the train password). While it hides its
// text, the accessibility bus gets only what the screen shows, the bullets: Qt Quick would hand
// the whole text to any client of the bus (the text and value of the field, and every text-change
// event), whatever the echo mode. The field keeps its accessible name, role and password state;
// once the user shows the text, the bus reads it like any other.
//
//     TextInput { echoMode: TextInput.Password; SecretField.enabled: true }
class SecretField : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Attached to a TextInput only")
    QML_ATTACHED(SecretField)
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    explicit SecretField(QObject *parent = nullptr);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    static SecretField *qmlAttachedProperties(QObject *object);
    // The field an object is, when it is a marked one that hides its text now.
    static bool hidesText(QObject *object);

Q_SIGNALS:
    void enabledChanged();

private:
    bool m_enabled = true;
};
