import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor

DialogFrame {
    id: view

    // Typed, so it turns null when the state goes away before the popup has finished closing.
    required property UpdateOfferDialog dialog

    title: dialog.title
    width: Math.min(460, parent ? parent.width - 48 : 460)

    // A click outside or Escape closes it without an answer; a choice made first wins.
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

    footer: DialogButtonBox {
        background: Item {}
        DialogButton {
            text: "Later"
            flat: true
            onClicked: view.dialog.later()
        }
        DialogButton {
            text: "Update"
            highlighted: true
            onClicked: view.dialog.accept()
        }
    }
}
