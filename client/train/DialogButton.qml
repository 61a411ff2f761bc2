import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor

// A dialog action: text button, or filled when highlighted; its label is its accessible name.
Button {
    id: control
    font.capitalization: Font.MixedCase
    Material.foreground: highlighted ? Theme.primaryText : Theme.primary
    Accessible.name: text
    Accessible.onPressAction: control.clicked()
}
