import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor

Item {
    id: welcome

    Column {
        anchors.centerIn: parent
        spacing: 12

        Logo {
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "What can I help with?"
            font.pixelSize: 24
            font.weight: Font.Bold
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, welcome.width - 32)
            text: "Private conversations powered by Ollama on your VPS."
            color: Theme.outline
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
