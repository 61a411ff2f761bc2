import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor.Ui
import Velmor.Update

DialogFrame {
    id: view

    // Typed, so it turns null when the state goes away before the popup has finished closing.
    required property UpdateProgressDialog dialog

    title: dialog.title
    width: Math.min(460, parent ? parent.width - 48 : 460)
    // Only the flow closes it, once the download and installation have ended.
    closePolicy: Popup.NoAutoClose
    // Nothing here takes input; the bar holds the focus so that a screen reader announces it
    // with its value, and no key reaches the window below.
    initialFocus: progressBar

    onClosed: view.destroy()
    Connections {
        target: view.dialog
        function onClosed() { view.close(); }
    }

    Column {
        width: parent.width
        spacing: 12

        Label {
            objectName: "updateStatus"
            width: parent.width
            visible: text !== ""
            wrapMode: Text.Wrap
            text: view.dialog ? view.dialog.status : ""
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ProgressBar {
            id: progressBar
            objectName: "updateProgressBar"
            Accessible.name: "Download progress"
            width: parent.width
            from: 0
            to: 1
            value: view.dialog ? view.dialog.fraction : 0
            indeterminate: view.dialog ? view.dialog.indeterminate : true
        }
        Label {
            objectName: "updatePercent"
            text: view.dialog ? view.dialog.percentText : ""
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
