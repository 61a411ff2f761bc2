import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor.Ui
import Velmor.Update

DialogFrame {
    id: view

    // Typed, so it turns null when the state goes away before the popup has finished closing.
    required property UpdateOfferDialog dialog

    title: dialog.title
    // No button answers Enter: the offer opens by itself, often while the user is typing, and an
    // Enter meant for the composer must neither start the update (which ends the program and
    // the conversation) nor dismiss an offer that is made once per run. The focus starts on the
    // offer's text, so a screen reader reads it out; Tab goes on to the buttons.
    initialFocus: offerText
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
        id: offerText
        objectName: "offerText"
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
            text: "Later"
            flat: true
            onClicked: view.dialog.later()
        }
        DialogButton {
            text: "Update"
            highlighted: true
            onClicked: view.dialog.accept()
            Layout.rightMargin: 8
        }
    }
}
