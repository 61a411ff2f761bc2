#include "theme.h"

#include <QFontDatabase>
#include <QStringList>

QColor Theme::logoFill()
{
    QColor fill = primary();
    fill.setAlphaF(0.1f);
    return fill;
}

QString Theme::iconFont()
{
    // Loaded once for the program: the font database keeps an application font until it ends.
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/velmor/fonts/MaterialIcons-Regular.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}
