import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor.Ui

// The look both dialogs share: a card on a dark scrim, title in mixed case.
// An open dialog has the keyboard: Tab and Shift+Tab go round its fields and buttons in the
// order they are laid out, and Escape closes it like a click outside.
// Each view puts its actions in a plain RowLayout footer rather than a DialogButtonBox: the box
// is a focus scope that reached the accessibility bus as an unnamed "page tab list" holding the
// focus of the button inside it, and it may reorder its buttons away from the Tab order.
Dialog {
    id: frame
    modal: true
    focus: true
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    // What has the focus when the dialog opens (the field to fill in, or the button that answers
    // Enter); none leaves it on the dialog itself, so Enter does nothing until a button is chosen.
    // A click (or a screen reader) may already have put the focus on a control inside while the
    // dialog was still opening; taking it back would send the next keys somewhere else.
    property Item initialFocus: null
    onOpened: if (initialFocus && !holdsFocus()) initialFocus.forceActiveFocus()

    function holdsFocus() {
        for (let item = contentItem.Window.activeFocusItem; item; item = item.parent) {
            if (item === contentItem || item === footer)
                return true;
        }
        return false;
    }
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
