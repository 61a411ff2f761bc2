import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor.Ui
import Velmor.Connect

// Settings > "Server": the connection form in a dialog, to change or forget the connection.
DialogFrame {
    id: view

    // Typed, so it turns null when the state goes away before the popup has finished closing.
    required property ConnectForm dialog

    title: "Server"
    contentWidth: Math.min(460, parent ? parent.width - 96 : 460)

    initialFocus: formView
    onClosed: {
        if (view.dialog)
            view.dialog.dismiss();
        view.destroy();
    }
    Connections {
        target: view.dialog
        function onClosed() { view.close(); }
    }

    ConnectFormView {
        id: formView
        width: parent.width
        form: view.dialog
    }

    footer: DialogButtonBox {
        background: Item {}
        DialogButton {
            text: "Cancel"
            flat: true
            onClicked: view.dialog.dismiss()
        }
    }
}
