#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The dark theme's colours, sizes and the icon font, in one place: the QML components read them
// as the singleton Theme, and the C++ that draws into a reply's document (links, quotes, inline
// code, table lines) reads the same constants.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor screenBackground READ screenBackground CONSTANT)
    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(QColor primaryText READ primaryText CONSTANT)
    Q_PROPERTY(QColor secondary READ secondary CONSTANT)
    Q_PROPERTY(QColor errorColor READ errorColor CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor surfaceText READ surfaceText CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor outline READ outline CONSTANT)
    Q_PROPERTY(QColor inputFill READ inputFill CONSTANT)
    Q_PROPERTY(QColor border READ border CONSTANT)
    Q_PROPERTY(QColor bannerBackground READ bannerBackground CONSTANT)
    Q_PROPERTY(QColor errorLine READ errorLine CONSTANT)
    Q_PROPERTY(QColor userBubble READ userBubble CONSTANT)
    Q_PROPERTY(QColor userBubbleBorder READ userBubbleBorder CONSTANT)
    Q_PROPERTY(QColor logoBorder READ logoBorder CONSTANT)
    Q_PROPERTY(QColor logoFill READ logoFill CONSTANT)
    Q_PROPERTY(QColor noticeBackground READ noticeBackground CONSTANT)
    Q_PROPERTY(QColor noticeText READ noticeText CONSTANT)
    Q_PROPERTY(QColor codeSurface READ codeSurface CONSTANT)
    Q_PROPERTY(QColor codeLabel READ codeLabel CONSTANT)
    Q_PROPERTY(QColor inlineCodeBackground READ inlineCodeBackground CONSTANT)
    Q_PROPERTY(QColor quoteText READ quoteText CONSTANT)
    Q_PROPERTY(int codeSideMargin READ codeSideMargin CONSTANT)
    Q_PROPERTY(int codeHeaderHeight READ codeHeaderHeight CONSTANT)
    Q_PROPERTY(int maxBodyWidth READ maxBodyWidth CONSTANT)
    Q_PROPERTY(int maxBubbleWidth READ maxBubbleWidth CONSTANT)
    Q_PROPERTY(qreal messagePointSize READ messagePointSize CONSTANT)
    Q_PROPERTY(QString iconFont READ iconFont CONSTANT)
    Q_PROPERTY(QString iconAddComment READ iconAddComment CONSTANT)
    Q_PROPERTY(QString iconSettings READ iconSettings CONSTANT)
    Q_PROPERTY(QString iconArrowUp READ iconArrowUp CONSTANT)
    Q_PROPERTY(QString iconStop READ iconStop CONSTANT)
    Q_PROPERTY(QString iconCopy READ iconCopy CONSTANT)
    Q_PROPERTY(QString iconPaste READ iconPaste CONSTANT)
    Q_PROPERTY(QString iconVisibility READ iconVisibility CONSTANT)
    Q_PROPERTY(QString iconVisibilityOff READ iconVisibilityOff CONSTANT)

public:
    using QObject::QObject;

    static constexpr QColor screenBackground() { return {0x0B, 0x0D, 0x0F}; }
    static constexpr QColor primary() { return {0x9A, 0xF0, 0xC3}; }
    static constexpr QColor primaryText() { return {0x10, 0x20, 0x18}; }
    static constexpr QColor secondary() { return {0x03, 0xDA, 0xC6}; }
    static constexpr QColor errorColor() { return {0xCF, 0x66, 0x79}; }
    static constexpr QColor surface() { return {0x15, 0x19, 0x1C}; }
    static constexpr QColor surfaceText() { return {0xFF, 0xFF, 0xFF}; }
    static constexpr QColor background() { return {0x12, 0x12, 0x12}; }
    // The scheme sets no outline colour, so the outline falls back to the on-background white.
    static constexpr QColor outline() { return {0xFF, 0xFF, 0xFF}; }
    static constexpr QColor inputFill() { return {0x15, 0x19, 0x1C}; }
    // Also the lines of a table in a reply.
    static constexpr QColor border() { return {0x2A, 0x30, 0x2E}; }
    static constexpr QColor bannerBackground() { return {0x20, 0x35, 0x2B}; }
    static constexpr QColor errorLine() { return {0xFF, 0x9D, 0x9D}; }
    static constexpr QColor userBubble() { return {0x20, 0x26, 0x2C}; }
    static constexpr QColor userBubbleBorder() { return {0x34, 0x3B, 0x40}; }
    static constexpr QColor logoBorder() { return {0x46, 0x70, 0x5B}; }
    // The primary colour, faint.
    static QColor logoFill();
    // The transient notice at the bottom of the chat screen: light, to stand out from the screen.
    static constexpr QColor noticeBackground() { return {0xE6, 0xE1, 0xE5}; }
    static constexpr QColor noticeText() { return {0x31, 0x30, 0x33}; }
    // Code blocks in replies: a surface a little lighter than the screen, with a header row.
    static constexpr QColor codeSurface() { return {0x16, 0x1B, 0x1E}; }
    static constexpr QColor codeLabel() { return {0x9A, 0xA5, 0xA0}; }
    // Inside a reply's text: the background of inline code and the text of a quote.
    static constexpr QColor inlineCodeBackground() { return {0x2A, 0x31, 0x36}; }
    static constexpr QColor quoteText() { return {0xB9, 0xC2, 0xBE}; }
    static constexpr int codeSideMargin() { return 14; }
    static constexpr int codeHeaderHeight() { return 36; }

    static constexpr int maxBodyWidth() { return 920; }
    static constexpr int maxBubbleWidth() { return 720; }
    // 15.5 logical pixels; pixelSize takes whole numbers only, so the size goes in points.
    static constexpr qreal messagePointSize() { return 15.5 * 72 / 96; }

    // The family of the Material Icons font the binary carries; loaded when first asked for.
    static QString iconFont();
    // Material Icons code points.
    static QString iconAddComment() { return QStringLiteral("\ue266"); }
    static QString iconSettings() { return QStringLiteral("\ue8b8"); }
    static QString iconArrowUp() { return QStringLiteral("\ue5d8"); }
    static QString iconStop() { return QStringLiteral("\ue047"); }
    static QString iconCopy() { return QStringLiteral("\ue14d"); }
    static QString iconPaste() { return QStringLiteral("\ue14f"); }
    static QString iconVisibility() { return QStringLiteral("\ue8f4"); }
    static QString iconVisibilityOff() { return QStringLiteral("\ue8f5"); }
};
