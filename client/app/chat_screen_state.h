#pragma once

#include "chat_session.h"
#include "settings.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>
#include <optional>

class ConnectForm;
Q_MOC_INCLUDE("connect_form.h")
class OllamaApi;
class ServerConnection;
class TrainSession;
class UpdateController;
class UpdateService;
struct AppRelease;

// The one screen's state: the conversation and its exchange (chat), train mode, self-update and
// the connection, each owned here and worked by its own feature; this object ties them to the
// layout and keeps the names the layout and the flows use.
class ChatScreenState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(ChatScreenState)

    Q_PROPERTY(ChatMessageModel *messages READ messages CONSTANT)
    Q_PROPERTY(TextController *inputController READ inputController CONSTANT)
    Q_PROPERTY(ScrollController *scrollController READ scrollController CONSTANT)
    Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
    Q_PROPERTY(bool canStop READ canStop NOTIFY canStopChanged)
    Q_PROPERTY(bool trainMode READ trainMode NOTIFY trainModeChanged)
    Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(bool hasPendingPrompt READ hasPendingPrompt NOTIFY pendingPromptChanged)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY pendingPromptChanged)
    Q_PROPERTY(QString composerHint READ composerHint NOTIFY composerHintChanged)
    Q_PROPERTY(bool newChatEnabled READ newChatEnabled NOTIFY controlsChanged)
    Q_PROPERTY(bool settingsEnabled READ settingsEnabled NOTIFY controlsChanged)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // "Connect to your server" on the welcome view, while no usable settings exist; null otherwise.
    Q_PROPERTY(ConnectForm *connectForm READ connectForm NOTIFY connectionChanged)

public:
    explicit ChatScreenState(QObject *parent = nullptr);
    ~ChatScreenState() override;

    ChatMessageModel *messages() const { return m_chat->messages(); }
    TextController *inputController() const { return m_chat->inputController(); }
    ScrollController *scrollController() const { return m_chat->scrollController(); }
    bool sending() const { return m_chat->sending(); }
    // A chat reply is arriving and may be stopped (a training submission cannot be).
    bool canStop() const { return m_chat->canStop(); }
    bool trainMode() const;
    // Nothing on screen shows the update bookkeeping; it only keeps checks from overlapping and
    // a build from being offered twice.
    bool checkingForUpdate() const;
    std::optional<qint64> offeredBuild() const;
    const std::optional<QString> &error() const { return m_chat->error(); }
    QString errorText() const { return error().value_or(QString()); }
    bool hasError() const { return error().has_value(); }
    const std::optional<QString> &trainToken() const;
    const std::optional<QString> &pendingPrompt() const;
    bool hasPendingPrompt() const { return pendingPrompt().has_value(); }
    bool hasUpdateTimer() const;

    QString bannerText() const;
    QString composerHint() const;
    bool newChatEnabled() const { return !messages()->isEmpty() && !sending(); }
    bool settingsEnabled() const { return !sending(); }
    // The transient notice at the bottom of the window; empty when none is shown.
    QString notice() const { return m_notice; }
    ConnectForm *connectForm() const { return m_connectForm; }
    ServerConnection *connection() const { return m_connection; }
    const Settings &settings() const { return m_settings; }

    // Entry points for the layout: each starts its flow and returns at once.
    Q_INVOKABLE void send();
    Q_INVOKABLE void newChat() { _newChat(); }
    Q_INVOKABLE void openSettings();
    // Stops the reply that is arriving: the request ends, the partial reply stays, no error.
    Q_INVOKABLE void stop();

    // The flows themselves, awaitable for tests.
    QCoro::Task<> _send();
    void _newChat();
    void _scrollToBottom();
    std::unique_ptr<OllamaApi> _api() const;

    // Self-update: one check, with the offer, download, installation or failure that follows
    // it. Finishes when all of that has ended.
    QCoro::Task<> _checkForUpdate();
    // True when the updater runs and the program has been told to end.
    QCoro::Task<bool> _offerUpdate(AppRelease release);
    std::unique_ptr<UpdateService> _updateService() const;
    // Shows, as a notice, what the updater wrote about the last installation (once).
    void _showUpdateResult();

    // Train mode.
    QCoro::Task<> _openSettings();
    QCoro::Task<> _enterTrainMode();
    void _setTrainMode();
    QCoro::Task<> _sendTrainingTurn(QString text);
    // Settings > "Server": the connection form as a dialog, to change or forget the connection.
    QCoro::Task<> _openServerSettings();

    // Lifecycle hooks. startUp runs once before the first frame (from componentComplete when
    // the layout creates the state); it is public so tests can create the state without a UI.
    void startUp();
    void onApplicationStateChanged(Qt::ApplicationState state);

    void classBegin() override {}
    void componentComplete() override { startUp(); }

Q_SIGNALS:
    void sendingChanged();
    void canStopChanged();
    void trainModeChanged();
    void errorChanged();
    void pendingPromptChanged();
    void composerHintChanged();
    void controlsChanged();
    void noticeChanged();
    void connectionChanged();
    // Emitted each time an update check is asked for.
    void updateCheckRequested();

private:
    void setError(std::optional<QString> error) { m_chat->setError(std::move(error)); }
    void requestUpdateCheck();
    void showNotice(const QString &text);
    void onConnectionChanged();
    void updateConnectForm();

    ChatSession *m_chat;
    TrainSession *m_train;
    UpdateController *m_update;

    QString m_notice;
    QTimer *m_noticeTimer;

    ServerConnection *m_connection;
    ConnectForm *m_connectForm = nullptr;
    Settings m_settings;
    bool m_started = false;
};
