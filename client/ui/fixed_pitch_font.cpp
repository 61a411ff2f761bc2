#include "fixed_pitch_font.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>

QString FixedPitchFont::family()
{
    const QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The family the system really draws for it, not the name asked for.
    return QFontInfo(font).family();
}
