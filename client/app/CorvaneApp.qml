import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor.Ui

ApplicationWindow {
    id: app

    title: "Velmor"
    width: 1040
    height: 760
    minimumWidth: 400
    minimumHeight: 420
    visible: true
    color: Theme.screenBackground

    Material.theme: Material.Dark
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.screenBackground
    Material.foreground: Theme.surfaceText

    ChatScreen {
        id: chatScreen
        anchors.fill: parent
        dialogOpen: dialogHost.openCount > 0
    }

    DialogHost {
        id: dialogHost
        onAllClosed: chatScreen.focusComposer()
    }
}
