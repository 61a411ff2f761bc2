import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor.Ui

// A dialog action: text button, or filled when highlighted; its label is its accessible name.
Button {
    id: control
    font.capitalization: Font.MixedCase
    Material.foreground: highlighted ? Theme.primaryText : Theme.primary
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    Accessible.onPressAction: control.clicked()

    // Material draws a filled button's label in white, which is faint on this theme's light
    // mint; the label takes the dark text colour made for that fill.
    contentItem: Text {
        text: control.text
        font: control.font
        color: !control.enabled ? Qt.rgba(1, 1, 1, 0.38)
               : control.highlighted ? Theme.primaryText : Theme.primary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }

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
