#include "platform.h"

#include "dialogs.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>
#include <QMimeData>

namespace {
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

int Platform::buildNumber() const
{
    return VELMOR_BUILD_NUMBER;
}

void Platform::showDialog(DialogState *dialog)
{
    Q_EMIT DialogPresenter::instance()->openRequested(dialog);
}

QCoro::Task<std::optional<QString>> Platform::clipboardText()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        throw ClipboardFailure("no clipboard");
    const QMimeData *data = clipboard->mimeData();
    if (!data || !data->hasText())
        co_return std::nullopt;
    co_return data->text();
}

Platform &Platform::instance()
{
    return *current();
}

std::unique_ptr<Platform> Platform::install(std::unique_ptr<Platform> platform)
{
    auto previous = std::move(current());
    current() = std::move(platform);
    return previous;
}
