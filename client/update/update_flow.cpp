#include "update_controller.h"

#include "delta_update.h"
#include "dialogs.h"
#include "first_frame.h"
#include "platform.h"
#include "run_detached.h"
#include "update_dialogs.h"
#include "update_service.h"
#include "updater_handshake.h"

#include <QGuiApplication>
#include <QQuickItem>

#include <exception>

UpdateController::UpdateController(std::function<Connection()> connection, QObject *parent)
    : QObject(parent)
    , m_connection(std::move(connection))
{
}

UpdateController::~UpdateController()
{
    // Stop listening to the application and stop the timer before anything else goes.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        disconnect(app, nullptr, this, nullptr);
    if (m_updateTimer)
        m_updateTimer->stop();
}

void UpdateController::start(QQuickItem *screen)
{
    if (m_updateTimer)
        return;
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, &UpdateController::onApplicationStateChanged);
    if (screen)
        afterNextFrame(screen, this, [this] { requestCheck(); });
    m_updateTimer = new QTimer(this);
    m_updateTimer->setInterval(Platform::instance().timeLimits().updateInterval);
    connect(m_updateTimer, &QTimer::timeout, this, &UpdateController::requestCheck);
    m_updateTimer->start();
    showUpdateResult(screen);
}

void UpdateController::onApplicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive)
        requestCheck();
}

void UpdateController::requestCheck()
{
    Q_EMIT checkRequested();
    // Not waited for: the check keeps overlapping runs out by itself.
    runDetached(checkForUpdate(), "Update check");
}

std::unique_ptr<UpdateService> UpdateController::updateService() const
{
    return UpdateService::fromConnection(m_connection());
}

QCoro::Task<> UpdateController::checkForUpdate()
{
    // Tested and set in one step, with no wait in between: the only thing that keeps a timer
    // tick or a return to the foreground from starting a second check, or a second offer, while
    // any part of this one is still on screen. Nothing shows it, so nothing is redrawn.
    if (m_checkingForUpdate)
        co_return;
    if (!m_connection().isValid())
        co_return; // the error line already says what to fix; a check could not be sent
    m_checkingForUpdate = true;
    QPointer<UpdateController> self(this);

    std::exception_ptr otherFailure;
    try {
        std::optional<AppRelease> release;
        {
            // This check's own service, dropped once it has answered.
            const auto service = updateService();
            auto checking = service->checkForUpdate();
            release = co_await checking;
        }
        if (self && release && m_offeredBuild != release->build) {
            // Recorded before the dialog opens, so the same build is never offered twice in a
            // run, whatever the user answers and however the download ends.
            m_offeredBuild = release->build;
            auto offering = offerUpdate(*release);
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

QCoro::Task<bool> UpdateController::offerUpdate(AppRelease release)
{
    QPointer<UpdateController> self(this);
    DialogPtr<UpdateOfferDialog> offer(new UpdateOfferDialog(release));
    auto answering = showModal(offer.get());
    co_await answering;
    if (offer->result() != true || !self)
        co_return false;

    // One value for this download, released on every way out of here.
    const auto progress = std::make_unique<UpdateProgressValue>();
    DialogPtr<UpdateProgressDialog> progressDialog(new UpdateProgressDialog(progress.get()));
    // Not waited for: it stays up until the download and installation have ended.
    Platform::instance().showDialog(progressDialog.get());

    std::optional<QString> failure;
    try {
        // Held until this flow ends, and by the updater from the end of the program until it has
        // installed: a second Velmor must neither empty the archive while it is written, checked
        // or installed nor start a second updater.
        const auto lock = UpdateService::lockUpdate();
        const auto service = updateService();
        const QString fullSize = DeltaUpdate::describeSize(release.size);

        // The changes alone when the release offers them. Whatever keeps them from being used
        // (a missing object, a patch that does not rebuild the file the manifest names, a local
        // file changed by hand) leads to the full archive, once.
        QString handed; // the staged folder or the archive
        bool changesFailed = false;
        if (service->offersDelta(release)) {
            progressDialog->setStatus(QStringLiteral("Looking for the files that changed"));
            try {
                auto planning = service->planDelta(release);
                DeltaPlan plan = co_await planning;
                // Past half the archive, the archive is the cheaper way; nothing failed then.
                if (self && plan.fetchBytes <= release.size / 2) {
                    progressDialog->setStatus(QStringLiteral("Downloading %1 of changes (the full update is %2)")
                                                  .arg(DeltaUpdate::describeSize(plan.fetchBytes), fullSize));
                    auto staging = service->stageDelta(release, std::move(plan), progress->reporter());
                    handed = co_await staging;
                }
            } catch (const std::exception &failed) {
                changesFailed = true;
                DeltaUpdate::removeWorkFolders();
                Platform::instance().debugLog(QStringLiteral("The update's changes could not be applied: ")
                                              + QString::fromUtf8(failed.what()));
            }
            if (!self)
                co_return false;
        }
        if (handed.isEmpty()) {
            progress->setValue(0.0);
            progressDialog->setStatus(
                changesFailed ? QStringLiteral("The changes could not be applied; downloading the full update (%1)").arg(fullSize)
                              : QStringLiteral("Downloading the full update (%1)").arg(fullSize));
            auto downloading = service->download(release, progress->reporter());
            handed = co_await downloading;
        }
        auto installing = service->install(handed, release);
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

void UpdateController::showUpdateResult(QQuickItem *screen)
{
    // The updater's word on the last installation, shown once by whichever build starts next.
    if (const std::optional<QString> notice = UpdateService::takeUpdateResult())
        Q_EMIT noticeRequested(*notice);
    // A build the updater has just installed tells it, once its window is up, that it runs; the
    // update counts only then.
    UpdaterHandshake::reportReadyAfterFirstFrame(screen);
}
