#include "fixed_pitch_font.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>

#include <algorithm>

QString FixedPitchFont::family()
{
    const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The family the system really draws for it, not the name asked for.
    const QFontInfo drawn(font);
    return choose(drawn.family(), drawn.fixedPitch(), QFontDatabase::families(),
                  [](const QString &family) { return QFontDatabase::isFixedPitch(family); });
}

QString FixedPitchFont::choose(const QString &systemFamily, bool systemIsFixedPitch, const QStringList &families,
                               const std::function<bool(const QString &)> &isFixedPitch)
{
    if (systemIsFixedPitch)
        return systemFamily;
    // The system's fixed font is missing here (Windows names Courier New, which a trimmed
    // installation may lack) and what stands in for it is proportional: take a fixed-pitch family
    // the system has, the common ones first, so the fingerprint's columns still line up.
    static const QStringList preferred = {
        QStringLiteral("Consolas"),         QStringLiteral("Cascadia Mono"),   QStringLiteral("Courier New"),
        QStringLiteral("Lucida Console"),   QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
        QStringLiteral("Noto Sans Mono")};
    for (const QString &family : preferred) {
        if (families.contains(family, Qt::CaseInsensitive) && isFixedPitch(family))
            return family;
    }
    const auto any = std::find_if(families.cbegin(), families.cend(), isFixedPitch);
    return any != families.cend() ? *any : systemFamily;
}
