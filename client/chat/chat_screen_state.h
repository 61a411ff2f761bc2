#pragma once

#include "chat/chat_message_model.h"
#include "settings.h"
#include "text_controller.h"

#include <QObject>
#include <QAbstractAnimation>
#include <QPointer>
#include <QQmlParserStatus>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>
#include <optional>

class ConnectForm;
Q_MOC_INCLUDE("connect/connect_form.h")
class OllamaApi;
class ServerConnection;
class UpdateService;
struct AppRelease;
#include <QQuickItem>

// The message list registers itself here; scrolling goes to whatever list is attached.
class ScrollController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat screen state")

public:
    using QObject::QObject;
    Q_INVOKABLE void attach(QQuickItem *list);
    Q_INVOKABLE void detach(QQuickItem *list);
    QQuickItem *list() const;

    // After the next frame, animates the list to its end (180 ms, ease-out) if a list is
    // attached then.
    void scrollToBottomAfterNextFrame();
    void animateToEnd();
    // Shows the list's end at once, its bottom margin included (the view's own
    // positionViewAtEnd stops at the last item and leaves the margin below the view).
    Q_INVOKABLE void showEnd(QQuickItem *list) const;
    // A scroll to the end is waiting for its frame or running.
    bool isScrolling() const;
    // PageUp / PageDown: moves the list by its height less a line of overlap, up (direction < 0)
    // or down, and stops at either end. Returns whether the list shows its end afterwards.
    Q_INVOKABLE bool page(QQuickItem *list, int direction);

private:
    QPointer<QQuickItem> m_list;
    QPointer<QAbstractAnimation> m_animation;
    bool m_waitingForFrame = false;
};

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

    ChatMessageModel *messages() const { return m_messages; }
    TextController *inputController() const { return m_inputController; }
    ScrollController *scrollController() const { return m_scrollController; }
    bool sending() const { return m_sending; }
    // A chat reply is arriving and may be stopped (a training submission cannot be).
    bool canStop() const { return m_stopReply != nullptr; }
    bool trainMode() const { return m_trainMode; }
    // Nothing on screen shows the update bookkeeping; it only keeps checks from overlapping and
    // a build from being offered twice.
    bool checkingForUpdate() const { return m_checkingForUpdate; }
    std::optional<qint64> offeredBuild() const { return m_offeredBuild; }
    const std::optional<QString> &error() const { return m_error; }
    QString errorText() const { return m_error.value_or(QString()); }
    bool hasError() const { return m_error.has_value(); }
    const std::optional<QString> &trainToken() const { return m_trainToken; }
    const std::optional<QString> &pendingPrompt() const { return m_pendingPrompt; }
    bool hasPendingPrompt() const { return m_pendingPrompt.has_value(); }
    bool hasUpdateTimer() const { return m_updateTimer != nullptr; }

    QString bannerText() const;
    QString composerHint() const;
    bool newChatEnabled() const { return !m_messages->isEmpty() && !m_sending; }
    bool settingsEnabled() const { return !m_sending; }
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
    void setSending(bool sending);
    void setError(std::optional<QString> error);
    void setPendingPrompt(std::optional<QString> prompt);
    void afterFirstFrame(QQuickItem *item);
    void requestUpdateCheck();
    void setTrainSession(bool trainMode, std::optional<QString> token);
    void showNotice(const QString &text);
    void onConnectionChanged();
    void updateConnectForm();

    TextController *m_inputController;
    ScrollController *m_scrollController;
    ChatMessageModel *m_messages;
    bool m_sending = false;
    bool m_trainMode = false;
    bool m_checkingForUpdate = false;
    std::optional<qint64> m_offeredBuild;
    std::optional<QString> m_error;
    std::optional<QString> m_trainToken;
    std::optional<QString> m_pendingPrompt;
    QTimer *m_updateTimer = nullptr;
    // Set while a chat reply streams; stop() sets what it points to.
    std::shared_ptr<bool> m_stopReply;
    // The client reading the reply, so that Stop closes the connection at once, even while the
    // server sends nothing.
    OllamaApi *m_replyApi = nullptr;
    ChatMessageModel::Message m_streamingPlaceholder;

    QString m_notice;
    QTimer *m_noticeTimer;

    ServerConnection *m_connection;
    ConnectForm *m_connectForm = nullptr;
    Settings m_settings;
    bool m_started = false;
};
