import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor.Ui
import Velmor.Chat

// One message: the user's on the right in a filled box, every other role on the left, bare.
// The text lives in one document that MessageDocument fills as the message grows; the user's
// words are plain text, replies are Markdown.
Item {
    id: bubble

    property string role
    // The listed message (read in C++) and the length of its text so far.
    property var message
    property int length: 0
    property bool streaming: false

    readonly property bool isUser: role === "user"
    readonly property bool hasContent: length > 0
    readonly property int padding: isUser ? 14 : 4

    implicitHeight: box.height + (copyRow.visible ? copyRow.height + 2 : 0)

    MessageDocument {
        id: messageDocument
        document: body.textDocument
        markdown: !bubble.isUser
        streaming: bubble.streaming
        message: bubble.message
        length: bubble.length
        linkColor: Theme.primary
    }

    Rectangle {
        id: box
        readonly property real maxWidth: Math.min(Theme.maxBubbleWidth, bubble.width)
        x: bubble.isUser ? bubble.width - width : 0
        // A user bubble hugs its text; an assistant message is unboxed and may take the full width.
        width: !bubble.hasContent ? spinner.width + 2 * bubble.padding
               : bubble.isUser ? Math.min(maxWidth, Math.ceil(natural.implicitWidth) + 2 * bubble.padding + 1)
               : maxWidth
        height: (bubble.hasContent ? body.height : spinner.height) + 2 * bubble.padding
        radius: 16
        color: bubble.isUser ? Theme.userBubble : "transparent"
        border.width: bubble.isUser ? 1 : 0
        border.color: Theme.userBubbleBorder

        // The unwrapped width of the user's text, measured apart so the bubble's width never
        // feeds back into the layout it measures.
        Text {
            id: natural
            visible: false
            enabled: bubble.isUser
            text: bubble.isUser ? messageDocument.content : ""
            font: body.font
            lineHeight: 1.55
            Accessible.ignored: true
        }

        // Code blocks sit on a slightly lighter surface, under the text.
        Repeater {
            model: messageDocument.codeBlocks
            delegate: Rectangle {
                required property int start
                required property int end
                // Re-measured whenever the text is laid out again. The text may be one step ahead
                // of the block list while a reply grows, hence the bound.
                readonly property rect first: (body.contentHeight, body.width, body.positionToRectangle(Math.min(start, body.length)))
                readonly property rect last: (body.contentHeight, body.width, body.positionToRectangle(Math.min(end, body.length)))
                x: body.x + first.x - Theme.codeSideMargin
                y: body.y + first.y - Theme.codeHeaderHeight
                width: body.x + body.width - x
                height: last.y + last.height - first.y + Theme.codeHeaderHeight + 8
                radius: 10
                color: Theme.codeSurface
                border.width: 1
                border.color: Theme.border
            }
        }

        TextEdit {
            id: body
            objectName: "messageText"
            visible: bubble.hasContent
            x: bubble.padding
            y: bubble.padding
            width: box.width - 2 * bubble.padding
            readOnly: true
            selectByMouse: true
            persistentSelection: false
            wrapMode: TextEdit.Wrap
            // The document is filled from C++; rich text so it keeps its formats and links.
            textFormat: TextEdit.RichText
            color: Theme.surfaceText
            selectionColor: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.35)
            font.pointSize: Theme.messagePointSize

            onLinkActivated: link => messageDocument.openLink(link)

            Accessible.role: Accessible.StaticText
            Accessible.name: messageDocument.accessibleText

            HoverHandler {
                id: hover
                cursorShape: body.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor
            }

            // A link shows where it leads before it is clicked.
            ToolTip {
                objectName: "linkTip"
                parent: body
                visible: body.hoveredLink.length > 0
                text: body.hoveredLink
                delay: 300
                x: Math.min(Math.max(0, hover.point.position.x - width / 2), body.width - width)
                y: hover.point.position.y + 18
            }
        }

        // Each code block's header: its language and a button that copies the code.
        Repeater {
            model: messageDocument.codeBlocks
            delegate: Item {
                required property int index
                required property int start
                required property string language
                readonly property rect first: (body.contentHeight, body.width, body.positionToRectangle(Math.min(start, body.length)))
                x: body.x + first.x - Theme.codeSideMargin
                y: body.y + first.y - Theme.codeHeaderHeight
                width: body.x + body.width - x
                height: Theme.codeHeaderHeight

                Label {
                    anchors.left: parent.left
                    anchors.leftMargin: Theme.codeSideMargin
                    anchors.verticalCenter: parent.verticalCenter
                    text: parent.language
                    color: Theme.codeLabel
                    font.pixelSize: 12
                    Accessible.ignored: true
                }
                IconButton {
                    anchors.right: parent.right
                    anchors.rightMargin: 2
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: 34
                    implicitHeight: 34
                    font.pixelSize: 17
                    glyph: Theme.iconCopy
                    tip: "Copy code"
                    onClicked: messageDocument.copyCode(parent.index)
                }
            }
        }

        BusyIndicator {
            id: spinner
            visible: !bubble.hasContent
            running: visible
            x: bubble.padding
            y: bubble.padding
            width: 18
            height: 18
            padding: 0
            Accessible.name: "Waiting for the reply"
        }
    }

    // A reply can be copied whole, as written (Markdown), once it has arrived.
    Row {
        id: copyRow
        visible: !bubble.isUser && bubble.hasContent && !bubble.streaming
        anchors.top: box.bottom
        anchors.topMargin: 2
        x: box.x
        IconButton {
            implicitWidth: 34
            implicitHeight: 34
            font.pixelSize: 17
            glyph: Theme.iconCopy
            tip: "Copy"
            onClicked: messageDocument.copyMessage()
        }
    }
}
