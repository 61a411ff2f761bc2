/*
 * Runs a modal dialog's life: showModal() shows it and waits until close() emits closed(), and
 * DeleteLater deletes the state after its view.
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
    // Cleared before the signal, so a slot that calls close() again returns early.
    m_attached = false;
    Q_EMIT closed();
}

void DeleteLater::operator()(QObject *object) const
{
    if (!object)
        return;
    auto *dialog = qobject_cast<DialogState *>(object);
    if (dialog && dialog->view()) {
        QObject::connect(dialog->view(), &QObject::destroyed, dialog, &QObject::deleteLater);
        return;
    }
    object->deleteLater();
}

QCoro::Task<> showModal(DialogState *dialog)
{
    Platform::instance().showDialog(dialog);
    // A dialog already closed emits closed() no more, and waiting would never finish.
    if (!dialog->attached())
        co_return;
    auto closing = qCoro(dialog, &DialogState::closed);
    co_await closing;
}

DialogPresenter *DialogPresenter::instance()
{
    static DialogPresenter *presenter = [] {
        auto *created = new DialogPresenter;
        // Keeps the QML engine from deleting the shared instance.
        QQmlEngine::setObjectOwnership(created, QQmlEngine::CppOwnership);
        return created;
    }();
    return presenter;
}

DialogPresenter *DialogPresenter::create(QQmlEngine *, QJSEngine *)
{
    return instance();
}
