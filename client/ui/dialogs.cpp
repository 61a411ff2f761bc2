/*
 * Shows dialogs and lets coroutines wait until they close. showModal hands the dialog to the
 * platform and sleeps until close() emits its signal, after which the caller can read the result.
 * One shared presenter passes requests to open a dialog on as a signal.
 */
#include "dialogs.h"

#include "platform.h"

#include <QCoroSignal>
#include <QQmlEngine>

DialogState::DialogState(QString kind, QObject *parent)
    : QObject(parent)
    , m_kind(std::move(kind))
{
}

void DialogState::close()
{
    if (!m_attached)
        return;
    // Cleared before the signal, so a second close() from a handler does nothing.
    m_attached = false;
    Q_EMIT closed();
}

void DeleteLater::operator()(QObject *object) const
{
    if (!object)
        return;
    auto *dialog = qobject_cast<DialogState *>(object);
    // A view still uses this state, so deletion waits until the view is destroyed.
    if (dialog && dialog->view()) {
        QObject::connect(dialog->view(), &QObject::destroyed, dialog, &QObject::deleteLater);
        return;
    }
    object->deleteLater();
}

QCoro::Task<> showModal(DialogState *dialog)
{
    DialogPresenter::instance(); // so that the platform has somewhere to show it
    Platform::instance().showDialog(dialog);
    // If the dialog is closed already, its signal has passed and waiting would never end.
    if (!dialog->attached())
        co_return;
    auto closing = qCoro(dialog, &DialogState::closed);
    co_await closing;
}

QCoro::Task<std::optional<Pasted>> pasteFromClipboard(DialogState *dialog)
{
    QPointer<DialogState> guard(dialog);
    std::optional<QString> text;
    try {
        text = co_await Platform::instance().clipboardText();
    } catch (const ClipboardFailure &) {
        if (!guard || !guard->attached())
            co_return std::nullopt;
        co_return Pasted{QString(), QStringLiteral("Could not read from the clipboard.")};
    }
    if (!guard || !guard->attached())
        co_return std::nullopt; // the dialog closed while the clipboard answered
    if (!text)
        co_return Pasted{QString(), QStringLiteral("The clipboard does not contain text.")};
    co_return Pasted{*text, QString()};
}

DialogPresenter *DialogPresenter::instance()
{
    static DialogPresenter *presenter = [] {
        auto *created = new DialogPresenter;
        // Without this the QML engine could take ownership of what create() returns and delete it
        // while the static pointer lives on.
        QQmlEngine::setObjectOwnership(created, QQmlEngine::CppOwnership);
        Platform::setDialogPresenter([created](DialogState *dialog) { Q_EMIT created->openRequested(dialog); });
        return created;
    }();
    return presenter;
}

DialogPresenter *DialogPresenter::create(QQmlEngine *, QJSEngine *)
{
    return instance();
}
