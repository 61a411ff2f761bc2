/*
 * Holds three process-wide values behind functions that return a reference to a local static: the
 * built-in version, the dialog presenter and the installed Platform. Each is created on first use,
 * so no start-up order matters. The default log, dialog, clipboard and link methods sit on top of
 * these and of Qt, and a subclass passed to install() can override them.
 */
#include "platform.h"

#include "windows_version.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMimeData>

namespace {
QString &builtInProductVersion()
{
    static QString version = QStringLiteral(VELMOR_PRODUCT_VERSION);
    return version;
}

std::unique_ptr<Platform> &current()
{
    static std::unique_ptr<Platform> platform = std::make_unique<Platform>();
    return platform;
}

} // namespace

void Platform::debugLog(const QString &line)
{
    qDebug().noquote() << line;
}

QString Platform::productVersion() const
{
#ifdef Q_OS_WIN
    return productVersionFromResource();
#else
    return builtInProductVersion();
#endif
}

void Platform::setBuiltInProductVersion(const QString &version)
{
    builtInProductVersion() = version;
}

QString Platform::buildNumber() const
{
    const QString version = productVersion();
    // "1.4.0+37" gives index 5 and so "37"; without a "+" the index is -1.
    const qsizetype plus = version.indexOf(u'+');
    return plus < 0 ? QString() : version.mid(plus + 1);
}

namespace {
std::function<void(DialogState *)> &dialogPresenter()
{
    static std::function<void(DialogState *)> presenter;
    return presenter;
}
} // namespace

void Platform::showDialog(DialogState *dialog)
{
    // With no presenter set the dialog is dropped silently; calling an empty std::function would
    // throw.
    if (const auto &present = dialogPresenter())
        present(dialog);
}

void Platform::setDialogPresenter(std::function<void(DialogState *)> presenter)
{
    dialogPresenter() = std::move(presenter);
}

QCoro::Task<std::optional<QString>> Platform::clipboardText()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        throw ClipboardFailure("no clipboard");
    const QMimeData *data = clipboard->mimeData();
    // Not hasText(): that is also true for a bare URL list (a file copied in a file manager),
    // which text() would then hand over as "file:///...".
    if (!data
        || !(data->hasFormat(QStringLiteral("text/plain"))
             || data->hasFormat(QStringLiteral("text/plain;charset=utf-8"))))
        co_return std::nullopt;
    co_return data->text();
}


void Platform::setClipboardText(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

void Platform::openUrl(const QUrl &url)
{
    if (!QDesktopServices::openUrl(url))
        debugLog(QStringLiteral("Could not open a link in the browser."));
}


Platform &Platform::instance()
{
    return *current();
}

std::unique_ptr<Platform> Platform::install(std::unique_ptr<Platform> platform)
{
    // Moved out first, so the assignment does not destroy it: references from instance() stay
    // valid while the caller keeps the result. The new platform must not be null, since instance()
    // dereferences it unchecked.
    auto previous = std::move(current());
    current() = std::move(platform);
    return previous;
}
