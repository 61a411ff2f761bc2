import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor.Ui
import Velmor.Connect

Item {
    id: welcome

    // "Connect to your server", while no usable settings exist.
    property ConnectForm form: null

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 32)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            anchors.centerIn: parent
            width: Math.min(440, welcome.width - 32)
            spacing: 12

            Logo {
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: welcome.form ? "Connect to your server" : "What can I help with?"
                font.pixelSize: 24
                font.weight: Font.Bold
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, parent.width)
                text: welcome.form ? "Enter the URL of your Velmor gateway and its API token."
                                   : "Private conversations powered by Ollama on your VPS."
                color: Theme.outline
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Loader {
                width: parent.width
                active: welcome.form !== null
                visible: active
                sourceComponent: ConnectFormView {
                    form: welcome.form
                }
            }
        }
    }
}
