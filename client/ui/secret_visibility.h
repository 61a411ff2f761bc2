#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// Whether a secret field (the API token, the train password) shows its text: hidden at first,
// flipped by the field's eye button. The button's tooltip names what the field holds: "Show
// token" while the text is hidden, "Hide token" while it shows. The form or dialog that holds
// the secret owns one; SecretInput lays it out.
class SecretVisibility : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the form or dialog that holds the secret")
    Q_PROPERTY(bool obscured READ obscured NOTIFY obscuredChanged)
    Q_PROPERTY(QString tip READ tip NOTIFY obscuredChanged)

public:
    // what: the secret as the tooltip names it ("token", "password").
    SecretVisibility(QString what, QObject *parent);

    bool obscured() const { return m_obscured; }
    QString tip() const;

    Q_INVOKABLE void toggle();

Q_SIGNALS:
    void obscuredChanged();

private:
    const QString m_what;
    bool m_obscured = true;
};
