import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor.Ui
import Velmor

DialogFrame {
    id: view

    // Typed, so it turns null when the state goes away before the popup has finished closing.
    required property SettingsDialog dialog

    title: dialog.title
    // The user opened it to choose: the filled button answers Enter.
    initialFocus: actionButton
    width: Math.min(460, parent ? parent.width - 48 : 460)

    // However the popup closes, the state closes with it; a choice made first wins.
    onClosed: {
        if (view.dialog)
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

    // The actions, right-aligned, in a plain row (see DialogFrame).
    footer: RowLayout {
        spacing: 8
        Item {
            Layout.fillWidth: true
            implicitHeight: 52
        }
        DialogButton {
            text: "Server"
            flat: true
            onClicked: view.dialog.chooseServer()
        }
        DialogButton {
            text: "Cancel"
            flat: true
            onClicked: view.dialog.dismiss()
        }
        DialogButton {
            id: actionButton
            text: view.dialog.actionText
            highlighted: true
            onClicked: view.dialog.chooseAction()
            Layout.rightMargin: 8
        }
    }
}
