#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>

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
    // A family the system has and draws with fixed-pitch glyphs (where it has none at all, the
    // family it draws for its fixed font).
    static QString family();
    // The choice behind family(): the family the system draws for its fixed font when that one is
    // fixed-pitch, else a fixed-pitch family among the system's, else the system's own.
    static QString choose(const QString &systemFamily, bool systemIsFixedPitch, const QStringList &families,
                          const std::function<bool(const QString &)> &isFixedPitch);
};
