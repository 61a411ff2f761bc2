import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor

Dialog {
    id: view

    required property var dialog

    title: dialog.title
    modal: true
    anchors.centerIn: parent
    width: Math.min(460, parent ? parent.width - 48 : 460)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Accessible.role: Accessible.Dialog
    Accessible.name: title

    // However the popup closes, the state closes with it; a choice made first wins.
    onClosed: {
        view.dialog.dismiss();
        view.destroy();
    }
    Connections {
        target: view.dialog
        function onClosed() { view.close(); }
    }

    Label {
        width: parent.width
        wrapMode: Text.Wrap
        text: view.dialog.content
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    footer: DialogButtonBox {
        Button {
            text: "Cancel"
            flat: true
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: view.dialog.dismiss()
        }
        Button {
            objectName: "settingsAction"
            text: view.dialog.actionText
            highlighted: true
            Material.foreground: Theme.primaryText
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: view.dialog.chooseAction()
        }
    }
}
