import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor.Ui
import Velmor.Update

DialogFrame {
    id: view

    // Typed, so it turns null when the state goes away before the popup has finished closing.
    required property UpdateFailedDialog dialog

    title: dialog.title
    // Enter closes it.
    initialFocus: okButton
    width: Math.min(460, parent ? parent.width - 48 : 460)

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
        text: view.dialog.message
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
            id: okButton
            text: "OK"
            highlighted: true
            onClicked: view.dialog.acknowledge()
            Layout.rightMargin: 8
        }
    }
}
