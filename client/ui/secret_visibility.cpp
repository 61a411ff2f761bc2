/*
 * Flips one flag and derives the tooltip from it, so a single obscuredChanged refreshes both
 * properties.
 */
#include "secret_visibility.h"

SecretVisibility::SecretVisibility(QString what, QObject *parent)
    : QObject(parent)
    , m_what(std::move(what))
{
}

QString SecretVisibility::tip() const
{
    return (m_obscured ? QStringLiteral("Show ") : QStringLiteral("Hide ")) + m_what;
}

void SecretVisibility::toggle()
{
    m_obscured = !m_obscured;
    Q_EMIT obscuredChanged();
}
