import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor.Ui

// The input row: a multi-line input that grows to six lines, then scrolls, and the send button,
// which becomes a stop button while a reply arrives.
RowLayout {
    id: composer

    property TextController controller
    // The input and the send button accept use.
    property bool inputEnabled: true
    property bool sending: false
    // A reply is arriving and the button stops it.
    property bool stoppable: false
    property string hintText
    signal send()
    signal stop()
    // PageUp / PageDown in the input page through the conversation (direction -1 or 1).
    signal page(int direction)

    // Sends what the input shows: the text an input method is still composing (Chinese,
    // Japanese, Korean) is committed first, or it would land in the input once it is emptied.
    function requestSend() {
        Composition.commit(input);
        composer.send();
    }

    function moveFocus(forward) {
        const next = input.nextItemInFocusChain(forward);
        if (next)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
    }

    // The focus is where a send leaves it: in the input, on the send (stop) button, or nowhere
    // because the input it was in has just been disabled.
    function holdsSendFocus() {
        const current = composer.Window.activeFocusItem;
        return !current || current === input || current === sendButton || !current.activeFocusOnTab;
    }

    // Puts the focus into the input, or, while the input is disabled, onto the stop button.
    function takeFocus() {
        if (input.enabled)
            input.forceActiveFocus();
        else if (sendButton.enabled && !sendButton.activeFocus)
            sendButton.forceActiveFocus();
    }

    spacing: 8

    FontMetrics {
        id: metrics
        font: input.font
    }

    // A bare Flickable rather than a ScrollView: a ScrollView is a focus scope of its own and
    // reached the accessibility bus as an unnamed "panel" that held the focus while the user typed.
    Flickable {
        id: inputScroll
        objectName: "composerScroll"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignBottom
        Layout.preferredHeight: Math.min(input.implicitHeight,
                                         metrics.lineSpacing * 6 + input.topPadding + input.bottomPadding)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        ScrollBar.vertical: ScrollBar {}

        TextArea.flickable: TextArea {
            id: input
            objectName: "composerInput"
            text: composer.controller ? composer.controller.text : ""
            onTextChanged: if (composer.controller && composer.controller.text !== text) composer.controller.text = text
            placeholderText: composer.hintText
            wrapMode: TextEdit.Wrap
            enabled: composer.inputEnabled
            focus: true
            leftPadding: 14
            rightPadding: 14
            topPadding: 12
            bottomPadding: 12
            background: Rectangle {
                color: Theme.inputFill
                radius: 14
                border.width: input.activeFocus ? 2 : 1
                border.color: input.activeFocus ? Theme.primary : Theme.border
            }

            Accessible.role: Accessible.EditableText
            Accessible.name: composer.hintText

            // Tab and Shift+Tab move the focus on; a chat message never needs a tab character.
            // Ctrl+Enter sends (the window's shortcut); Enter alone starts a new line.
            // PageUp and PageDown scroll the conversation, as in other chat clients: the input
            // is rarely a page long, and Ctrl+Home / Ctrl+End still move in it.
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Tab) { // with Ctrl too: Ctrl+Tab types no tab either
                    event.accepted = true;
                    composer.moveFocus(!(event.modifiers & Qt.ShiftModifier));
                } else if (event.key === Qt.Key_Backtab) {
                    event.accepted = true;
                    composer.moveFocus(false);
                } else if ((event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown)
                           && (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier) {
                    event.accepted = true;
                    composer.page(event.key === Qt.Key_PageUp ? -1 : 1);
                } else if (event.key === Qt.Key_Escape && composer.stoppable) {
                    event.accepted = true;
                    composer.stop();
                }
            }
        }
    }

    RoundButton {
        id: sendButton
        objectName: "sendButton"
        Layout.alignment: Qt.AlignBottom
        Layout.bottomMargin: 2
        implicitWidth: 48
        implicitHeight: 48
        readonly property string tip: composer.stoppable ? "Stop" : "Send"
        // The key that does what the button does: Ctrl+Enter here, Escape on the chat screen.
        readonly property string keyText: composer.stoppable ? "Esc" : "Ctrl+Enter"
        readonly property string tipText: tip + " (" + keyText + ")"
        enabled: composer.inputEnabled || composer.stoppable
        focusPolicy: Qt.StrongFocus
        highlighted: true
        Material.accent: Theme.primary
        Material.foreground: Theme.primaryText
        onClicked: composer.stoppable ? composer.stop() : composer.requestSend()

        contentItem: Text {
            text: composer.stoppable ? Theme.iconStop : composer.sending ? "" : Theme.iconArrowUp
            font.family: Theme.iconFont
            font.pixelSize: 24
            color: sendButton.enabled ? Theme.primaryText : Qt.rgba(1, 1, 1, 0.38)
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.ignored: true
        }

        // Reached by the keyboard, the tooltip shows as on hover, with its shortcut.
        ToolTip.visible: hovered || visualFocus
        ToolTip.delay: 500
        ToolTip.text: tipText
        Accessible.role: Accessible.Button
        Accessible.name: tip
        Accessible.description: tipText
        Accessible.onPressAction: if (sendButton.enabled) sendButton.clicked()

        // Enter on the focused button presses it, as Space does; Ctrl+Enter is the shortcut's.
        Keys.onReturnPressed: event => sendButton.pressByKey(event)
        Keys.onEnterPressed: event => sendButton.pressByKey(event)
        function pressByKey(event) {
            event.accepted = (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier;
            if (event.accepted && sendButton.enabled)
                sendButton.clicked();
        }

        // The focus ring, outside the filled circle; only when the keyboard brought the focus.
        Rectangle {
            objectName: "focusRing"
            x: sendButton.background.x - 4
            y: sendButton.background.y - 4
            width: sendButton.background.width + 8
            height: sendButton.background.height + 8
            radius: width / 2
            visible: sendButton.visualFocus
            color: "transparent"
            border.width: 2
            border.color: Theme.primary
        }

        BusyIndicator {
            anchors.centerIn: parent
            visible: composer.sending && !composer.stoppable
            running: visible
            width: 20
            height: 20
            padding: 0
            // Light on the greyed-out button, which is disabled while a reply arrives.
            Material.accent: Theme.primary
        }
    }

    // Ctrl+Enter sends from anywhere in the window, as in most desktop chat clients; like the
    // button, it does nothing while a send is in flight.
    Shortcut {
        id: sendShortcut
        sequences: ["Ctrl+Return", "Ctrl+Enter"] // the main Enter key and the keypad's
        context: Qt.WindowShortcut
        enabled: composer.inputEnabled
        onActivated: composer.requestSend()
    }
}
