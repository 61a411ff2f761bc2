#include "chat/chat_screen_state.h"

#include "platform.h"
#include "update/update_dialogs.h"
#include "update/updater_handshake.h"
#include "update_service.h"

#include <QPointer>
#include <QQuickItem>

#include <exception>

std::unique_ptr<UpdateService> ChatScreenState::_updateService() const
{
    return UpdateService::fromSettings(m_settings.serverBaseUrl, m_settings.apiToken, m_settings.pin());
}

QCoro::Task<> ChatScreenState::_checkForUpdate()
{
    // Tested and set in one step, with no wait in between: the only thing that keeps a timer
    // tick or a return to the foreground from starting a second check, or a second offer, while
    // any part of this one is still on screen. Nothing shows it, so nothing is redrawn.
    if (m_checkingForUpdate)
        co_return;
    if (!m_settings.isValid())
        co_return; // the error line already says what to fix; a check could not be sent
    m_checkingForUpdate = true;
    QPointer<ChatScreenState> self(this);

    std::exception_ptr otherFailure;
    try {
        std::optional<AppRelease> release;
        {
            // This check's own service, dropped once it has answered.
            const auto service = _updateService();
            auto checking = service->checkForUpdate();
            release = co_await checking;
        }
        if (self && release && m_offeredBuild != release->build) {
            // Recorded before the dialog opens, so the same build is never offered twice in a
            // run, whatever the user answers and however the download ends.
            m_offeredBuild = release->build;
            auto offering = _offerUpdate(*release);
            const bool ending = co_await offering;
            if (ending)
                co_return; // the program is ending; the guard keeps anything new from starting
        }
    } catch (const UpdateException &exception) {
        // A background check never interrupts the user; the log is for diagnosis only.
        Platform::instance().debugLog(QStringLiteral("Update check failed: ") + exception.message());
    } catch (...) {
        otherFailure = std::current_exception();
    }
    if (self)
        m_checkingForUpdate = false;
    if (otherFailure)
        std::rethrow_exception(otherFailure);
}

QCoro::Task<bool> ChatScreenState::_offerUpdate(AppRelease release)
{
    QPointer<ChatScreenState> self(this);
    DialogPtr<UpdateOfferDialog> offer(new UpdateOfferDialog(release));
    auto answering = showModal(offer.get());
    co_await answering;
    if (offer->result() != true || !self)
        co_return false;

    // One value for this download, released on every way out of here.
    const auto progress = std::make_unique<UpdateProgressValue>();
    DialogPtr<UpdateProgress> progressDialog(new UpdateProgress(progress.get()));
    // Not waited for: it stays up until the download and installation have ended.
    Platform::instance().showDialog(progressDialog.get());

    std::optional<QString> failure;
    try {
        // Held until this flow ends, and by the updater from the end of the program until it has
        // installed: a second Velmor must neither empty the archive while it is written, checked
        // or installed nor start a second updater.
        const auto lock = UpdateService::lockUpdate();
        const auto service = _updateService();
        auto downloading = service->download(release, progress->reporter());
        const QString archive = co_await downloading;
        auto installing = service->install(archive, release);
        const bool installed = co_await installing;
        if (!self)
            co_return false; // the updater, if it runs, waits for the program to end otherwise
        progressDialog->finish();
        if (installed) {
            Platform::instance().exitProcess(0);
            co_return true;
        }
        co_return false;
    } catch (const UpdateException &exception) {
        failure = exception.message();
    } catch (const std::exception &other) {
        // A missing interpreter, a transfer that broke off, a temporary folder that cannot be
        // written: none of them is the update server's fault, but leaving them unreported would
        // keep the progress dialog, which the user cannot close, over the window for good. So
        // they end the same way, with their own text.
        failure = QString::fromUtf8(other.what());
    }

    if (!self)
        co_return false;
    progressDialog->finish();
    DialogPtr<UpdateFailedDialog> failed(new UpdateFailedDialog(*failure));
    auto acknowledging = showModal(failed.get());
    co_await acknowledging;
    co_return false;
}

void ChatScreenState::_showUpdateResult()
{
    // The updater's word on the last installation, shown once by whichever build starts next.
    if (const std::optional<QString> notice = UpdateService::takeUpdateResult())
        showNotice(*notice);
    // A build the updater has just installed tells it, once its window is up, that it runs; the
    // update counts only then.
    UpdaterHandshake::reportReadyAfterFirstFrame(qobject_cast<QQuickItem *>(parent()));
}
