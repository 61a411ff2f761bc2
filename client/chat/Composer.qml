import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor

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

    spacing: 8

    FontMetrics {
        id: metrics
        font: input.font
    }

    ScrollView {
        id: inputScroll
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignBottom
        Layout.preferredHeight: Math.min(input.implicitHeight,
                                         metrics.lineSpacing * 6 + input.topPadding + input.bottomPadding)
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        TextArea {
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
                border.width: 1
                border.color: input.activeFocus ? Theme.primary : Theme.border
            }

            Accessible.role: Accessible.EditableText
            Accessible.name: composer.hintText

            // Enter starts a new line; Ctrl+Enter sends, as in most desktop chat clients.
            Keys.onPressed: event => {
                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                        && (event.modifiers & Qt.ControlModifier)) {
                    event.accepted = true;
                    composer.send();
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
        enabled: composer.inputEnabled || composer.stoppable
        highlighted: true
        Material.accent: Theme.primary
        Material.foreground: Theme.primaryText
        onClicked: composer.stoppable ? composer.stop() : composer.send()

        contentItem: Text {
            text: composer.stoppable ? Theme.iconStop : composer.sending ? "" : Theme.iconArrowUp
            font.family: Theme.iconFont
            font.pixelSize: 24
            color: sendButton.enabled ? Theme.primaryText : Qt.rgba(1, 1, 1, 0.38)
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.ignored: true
        }

        ToolTip.visible: hovered
        ToolTip.delay: 500
        ToolTip.text: tip
        Accessible.role: Accessible.Button
        Accessible.name: tip
        Accessible.description: tip
        Accessible.onPressAction: if (sendButton.enabled) sendButton.clicked()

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
}
