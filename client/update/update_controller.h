#pragma once

#include "connection.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QQuickItem;
class UpdateService;
struct AppRelease;

// Self-update on the chat screen: when to ask for a newer build (right after the first frame,
// on a timer, whenever the application becomes active again), the offer, the download under its
// progress dialog, the hand-off to the updater, and the notice of how the last one went.
class UpdateController : public QObject {
    Q_OBJECT

public:
    // `connection` gives the server as it stands when a check starts.
    explicit UpdateController(std::function<Connection()> connection, QObject *parent = nullptr);
    ~UpdateController() override;

    // Nothing on screen shows this bookkeeping; it only keeps checks from overlapping and a
    // build from being offered twice.
    bool checkingForUpdate() const { return m_checkingForUpdate; }
    std::optional<qint64> offeredBuild() const { return m_offeredBuild; }
    bool hasUpdateTimer() const { return m_updateTimer != nullptr; }

    // Starts the triggers once: the application's return to the foreground, the first frame of
    // the screen's window (when there is a screen), the periodic timer; and shows the updater's
    // word on the last installation.
    void start(QQuickItem *screen);
    // Asks for a check now; it keeps overlapping runs out by itself.
    void requestCheck();
    void onApplicationStateChanged(Qt::ApplicationState state);

    // One check, with the offer, download, installation or failure that follows it. Finishes
    // when all of that has ended.
    QCoro::Task<> checkForUpdate();
    // True when the updater runs and the program has been told to end.
    QCoro::Task<bool> offerUpdate(AppRelease release);
    std::unique_ptr<UpdateService> updateService() const;
    // Shows, as a notice, what the updater wrote about the last installation (once), and tells
    // the updater once the screen's window is up when this build is the one it just installed.
    void showUpdateResult(QQuickItem *screen = nullptr);

Q_SIGNALS:
    // Emitted each time an update check is asked for.
    void checkRequested();
    void noticeRequested(const QString &text);

private:
    std::function<Connection()> m_connection;
    bool m_checkingForUpdate = false;
    std::optional<qint64> m_offeredBuild;
    QTimer *m_updateTimer = nullptr;
};
