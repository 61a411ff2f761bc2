#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The system's fixed-pitch font for QML, where text must line up in columns (a certificate's
// fingerprint). QML can only name a family, and the generic "monospace" is no family on Windows,
// which then draws a proportional font.
class FixedPitchFont : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString family READ family CONSTANT)

public:
    using QObject::QObject;
    // A family the system has and draws with fixed-pitch glyphs.
    static QString family();
};
