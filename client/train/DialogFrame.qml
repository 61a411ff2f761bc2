import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor

// The look both dialogs share: a card on a dark scrim, title in mixed case.
Dialog {
    id: frame
    modal: true
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    topPadding: 8

    // Closes at once, so the view is gone before the state it shows.
    exit: Transition {}

    background: Rectangle {
        color: Theme.surface
        radius: 16
        border.width: 1
        border.color: Theme.border
    }
    header: Label {
        text: frame.title
        padding: 24
        bottomPadding: 12
        font.pixelSize: 20
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.6)
    }
}
