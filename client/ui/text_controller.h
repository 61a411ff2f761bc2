#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// An editable text that C++ owns: the input field edits it, the flows read, clear or replace it.
class TextController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by a screen or dialog state")
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)

public:
    using QObject::QObject;
    QString text() const { return m_text; }
    void setText(const QString &text);
    void clear() { setText(QString()); }

Q_SIGNALS:
    void textChanged();

private:
    QString m_text;
};

