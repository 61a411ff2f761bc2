import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor

// One message: the user's on the right in a filled box, every other role on the left, bare.
Item {
    id: bubble

    property string role
    property string content

    readonly property bool isUser: role === "user"
    readonly property int padding: isUser ? 14 : 4

    implicitHeight: box.height

    Rectangle {
        id: box
        readonly property real maxWidth: Math.min(Theme.maxBubbleWidth, bubble.width)
        x: bubble.isUser ? bubble.width - width : 0
        // A user bubble hugs its text; an assistant message is unboxed and may take the full width.
        width: bubble.content.length === 0 ? spinner.width + 2 * bubble.padding
               : bubble.isUser ? Math.min(maxWidth, Math.ceil(natural.implicitWidth) + 2 * bubble.padding + 1)
               : maxWidth
        height: (bubble.content.length > 0 ? body.height : spinner.height) + 2 * bubble.padding
        radius: 16
        color: bubble.isUser ? Theme.userBubble : "transparent"
        border.width: bubble.isUser ? 1 : 0
        border.color: Theme.userBubbleBorder

        // The unwrapped width of the text, measured apart so the bubble's width never feeds back
        // into the layout it measures.
        Text {
            id: natural
            visible: false
            enabled: bubble.isUser
            text: bubble.isUser ? bubble.content : ""
            font: body.font
            lineHeight: 1.55
            Accessible.ignored: true
        }

        TextEdit {
            id: body
            objectName: "messageText"
            visible: bubble.content.length > 0
            x: bubble.padding
            y: bubble.padding
            width: box.width - 2 * bubble.padding
            readOnly: true
            selectByMouse: true
            persistentSelection: false
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.RichText
            color: Theme.surfaceText
            selectionColor: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.35)
            font.pointSize: Theme.messagePointSize
            // Rich text only to get the 1.55 line height; the content itself is escaped.
            text: "<div style=\"line-height:155%; white-space:pre-wrap\">" + bubble.escaped(bubble.content) + "</div>"

            Accessible.role: Accessible.StaticText
            Accessible.name: bubble.content
        }

        BusyIndicator {
            id: spinner
            visible: bubble.content.length === 0
            running: visible
            x: bubble.padding
            y: bubble.padding
            width: 18
            height: 18
            padding: 0
            Accessible.name: "Waiting for the reply"
        }
    }

    function escaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
    }
}
