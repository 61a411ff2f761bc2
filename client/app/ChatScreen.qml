import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor.Ui
import Velmor.Chat
import Velmor

// The one screen. Everything shown here follows the state object's properties.
Item {
    id: screen

    property alias chat: chatState
    // A dialog of the window is open: it has the keyboard, so the screen leaves the focus alone.
    property bool dialogOpen: false

    // The keyboard goes back to the composer after a send, after New chat and when a dialog
    // closes; while a reply arrives the input is disabled, and the stop button takes it. This
    // happens a moment later, once the enabled states have followed the change that asked for
    // it, and not at all if a dialog has opened meanwhile.
    function focusComposer() {
        Qt.callLater(screen.applyComposerFocus);
    }
    function applyComposerFocus() {
        if (!screen.dialogOpen)
            composer.takeFocus();
    }

    function newChat() {
        chatState.newChat();
        focusComposer();
    }

    // A send disables the input; the focus then waits on the stop button and comes back to the
    // input when the send is over. Focus that the user moved elsewhere meanwhile stays there.
    Connections {
        target: chatState
        function onSendingChanged() {
            if (composer.holdsSendFocus())
                screen.focusComposer();
        }
    }

    ChatScreenState {
        id: chatState
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The app bar. A plain rectangle rather than a ToolBar: a ToolBar is a focus scope, and
        // with a button focused it reached the accessibility bus as a focused, unnamed "tool bar".
        Rectangle {
            objectName: "appBar"
            Layout.fillWidth: true
            implicitHeight: 48
            color: Theme.surface

            RowLayout {
                anchors.fill: parent
                spacing: 4

                Label {
                    Layout.leftMargin: 16
                    Layout.fillWidth: true
                    text: "Velmor"
                    font.pixelSize: 22
                    elide: Label.ElideRight
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                IconButton {
                    objectName: "newChatButton"
                    glyph: Theme.iconAddComment
                    tip: "New chat"
                    shortcutText: newChatShortcut.nativeText
                    enabled: chatState.newChatEnabled
                    onClicked: screen.newChat()
                }
                IconButton {
                    objectName: "settingsButton"
                    glyph: Theme.iconSettings
                    tip: "Settings"
                    shortcutText: settingsShortcut.nativeText
                    enabled: chatState.settingsEnabled
                    onClicked: chatState.openSettings()
                }
                Item {
                    implicitWidth: 8
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                id: body
                width: Math.min(parent.width, Theme.maxBodyWidth)
                height: parent.height
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 0

                Rectangle {
                    objectName: "trainBanner"
                    visible: chatState.trainMode
                    Layout.fillWidth: true
                    implicitHeight: bannerLabel.implicitHeight + 20
                    color: Theme.bannerBackground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: bannerLabel.text

                    Label {
                        id: bannerLabel
                        anchors.centerIn: parent
                        width: parent.width - 32
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: chatState.bannerText
                        Accessible.ignored: true // the banner speaks for it
                    }
                }

                ListView {
                    id: messageList
                    objectName: "messageList"
                    visible: chatState.messages.count > 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    model: chatState.messages
                    spacing: 12
                    topMargin: 16
                    bottomMargin: 16
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}

                    delegate: Item {
                        required property string role
                        // The message itself and how long it is: its text never passes through
                        // QML, which would copy the whole reply with every piece.
                        required property var message
                        required property int length
                        required property bool streaming
                        width: messageList.width
                        implicitHeight: bubble.implicitHeight

                        MessageBubble {
                            id: bubble
                            x: 16
                            width: parent.width - 32
                            role: parent.role
                            message: parent.message
                            length: parent.length
                            streaming: parent.streaming
                        }
                    }

                    // When the error line or the composer takes room, or a message goes away, a
                    // list that showed its end keeps showing it.
                    property bool showsEnd: true
                    property int lastCount: 0
                    function keepEnd() {
                        if (showsEnd)
                            chatState.scrollController.showEnd(messageList);
                    }
                    // Moved by the user (here a drag or the wheel; also a page key and a copy
                    // button reached by Tab): the end stays in view only if the user left it there.
                    onMovementEnded: showsEnd = atYEnd
                    // Back at the end by any way (a send's scroll, PageDown), it stays there.
                    onAtYEndChanged: if (atYEnd) showsEnd = true
                    onHeightChanged: Qt.callLater(keepEnd)
                    onCountChanged: {
                        if (count < lastCount)
                            Qt.callLater(keepEnd);
                        lastCount = count;
                    }

                    Component.onCompleted: chatState.scrollController.attach(messageList)
                    Component.onDestruction: chatState.scrollController.detach(messageList)
                }

                Welcome {
                    form: chatState.connectForm
                    visible: !messageList.visible
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                }

                Label {
                    objectName: "errorLine"
                    visible: chatState.hasError
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.bottomMargin: 8
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.errorLine
                    text: chatState.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }

                Composer {
                    id: composer
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    Layout.bottomMargin: 16
                    controller: chatState.inputController
                    inputEnabled: !chatState.sending
                    sending: chatState.sending
                    stoppable: chatState.canStop
                    hintText: chatState.composerHint
                    onSend: chatState.send()
                    onStop: chatState.stop()
                    onPage: direction => {
                        if (messageList.visible)
                            messageList.showsEnd = chatState.scrollController.page(messageList, direction);
                    }
                }
            }
        }
    }

    // Escape stops a reply, wherever the focus is: the composer's input is disabled meanwhile.
    // Like the shortcuts below, it does nothing while a dialog is open: the dialog has the keys.
    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        enabled: chatState.canStop
        onActivated: chatState.stop()
    }

    // The shortcuts of the app bar's buttons, enabled exactly when the buttons are.
    Shortcut {
        id: newChatShortcut
        sequence: StandardKey.New
        context: Qt.WindowShortcut
        enabled: chatState.newChatEnabled
        onActivated: screen.newChat()
    }
    Shortcut {
        id: settingsShortcut
        // No standard key on Windows; Ctrl+, is what desktop chat clients use.
        sequence: "Ctrl+,"
        context: Qt.WindowShortcut
        enabled: chatState.settingsEnabled
        onActivated: chatState.openSettings()
    }

    // The transient notice: at the bottom of the window, gone by itself after a few seconds.
    Rectangle {
        objectName: "notice"
        visible: chatState.notice.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        // Floats just above the composer, so it never hides what is being typed.
        anchors.bottomMargin: composer.height + 28
        width: Math.min(parent.width - 32, noticeLabel.implicitWidth + 40)
        height: noticeLabel.implicitHeight + 28
        radius: 8
        color: Theme.noticeBackground
        Accessible.role: Accessible.AlertMessage
        Accessible.name: noticeLabel.text

        Label {
            id: noticeLabel
            anchors.centerIn: parent
            width: parent.width - 40
            wrapMode: Text.Wrap
            color: Theme.noticeText
            text: chatState.notice
            Accessible.ignored: true
        }
    }
}
