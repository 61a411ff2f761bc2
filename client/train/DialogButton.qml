import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor

// A dialog action: text button, or filled when highlighted; its label is its accessible name.
Button {
    id: control
    font.capitalization: Font.MixedCase
    Material.foreground: highlighted ? Theme.primaryText : Theme.primary
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    Accessible.onPressAction: control.clicked()

    // Enter on a focused button presses it, as Space does. Ctrl+Enter is left to the window's
    // shortcut (send).
    Keys.onReturnPressed: event => control.pressByKey(event)
    Keys.onEnterPressed: event => control.pressByKey(event)
    function pressByKey(event) {
        event.accepted = (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier;
        if (event.accepted && control.enabled)
            control.clicked();
    }

    // The focus ring, along the inside of the button's shape (drawn on its background, so it
    // takes no room in the row of buttons); shown only when the keyboard brought the focus. On
    // the filled button it is white, to stand out from the fill.
    Rectangle {
        objectName: "focusRing"
        parent: control.background
        anchors.fill: parent
        radius: control.background ? control.background.radius : 2
        visible: control.visualFocus
        color: "transparent"
        border.width: 2
        border.color: control.highlighted ? Theme.surfaceText : Theme.primary
    }
}
