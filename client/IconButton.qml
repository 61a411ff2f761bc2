import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor

// An icon button whose tooltip is also its accessible name; a screen reader's press clicks it.
ToolButton {
    id: control

    property string glyph
    property string tip

    text: glyph
    font.family: Theme.iconFont
    font.pixelSize: 24
    display: AbstractButton.TextOnly

    ToolTip.visible: hovered && tip.length > 0
    ToolTip.delay: 500
    ToolTip.text: tip

    Accessible.role: Accessible.Button
    Accessible.name: tip
    Accessible.description: tip
    Accessible.onPressAction: if (control.enabled) control.clicked()
}
