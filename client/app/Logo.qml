import QtQuick
import Velmor.Ui

Rectangle {
    width: 34
    height: 34
    radius: 10
    color: Theme.logoFill
    border.width: 1
    border.color: Theme.logoBorder
    Accessible.ignored: true

    Text {
        anchors.centerIn: parent
        text: "C"
        color: Theme.primary
        font.pixelSize: 18
        font.weight: Font.Black
    }
}
