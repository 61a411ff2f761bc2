import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor.Ui
import Velmor.Connect

// "Connect to your server": lays out a ConnectForm and forwards every click to it.
ColumnLayout {
    id: view

    required property ConnectForm form

    spacing: 0
    enabled: form !== null
    // The window's Material colours do not reach the chat screen's items by themselves (the
    // composer sets them too); the form sets them for its buttons and fields.
    Material.theme: Material.Dark
    Material.primary: Theme.primary
    Material.accent: Theme.primary

    Label {
        text: "Server URL"
        font.pixelSize: 12
        color: Theme.primary
        Accessible.ignored: true
    }
    TextField {
        id: urlField
        objectName: "serverUrlField"
        Layout.fillWidth: true
        placeholderText: "https://your-server.example"
        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        text: view.form ? view.form.urlController.text : ""
        onTextChanged: if (view.form && view.form.urlController.text !== text) view.form.urlController.text = text
        onAccepted: view.form.connectToServer()
        Accessible.name: "Server URL"
        Accessible.description: placeholderText
    }

    Label {
        Layout.topMargin: 10
        text: "API token"
        font.pixelSize: 12
        color: Theme.primary
        Accessible.ignored: true
    }
    SecretInput {
        Layout.fillWidth: true
        looksLike: urlField
        controller: view.form ? view.form.tokenController : null
        secretVisibility: view.form ? view.form.tokenVisibility : null
        name: "API token"
        hint: view.form ? view.form.tokenHint : ""
        pasteTip: "Paste token"
        fieldName: "tokenField"
        pasteButtonName: "pasteTokenButton"
        showButtonName: "showTokenButton"
        onAccepted: view.form.connectToServer()
        onPasteClicked: view.form.pasteToken()
    }

    CheckBox {
        id: rememberBox
        objectName: "rememberBox"
        Layout.topMargin: 6
        leftPadding: 0
        text: "Remember on this computer"
        checked: view.form ? view.form.remember : true
        onToggled: view.form.remember = checked
        Accessible.name: text
    }

    Label {
        objectName: "connectNotes"
        visible: text.length > 0
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.outline
        font.pixelSize: 13
        text: view.form ? view.form.notes : ""
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Label {
        objectName: "connectMessage"
        visible: text.length > 0
        Layout.fillWidth: true
        Layout.topMargin: 8
        wrapMode: Text.Wrap
        color: view.form && view.form.messageIsError ? Theme.errorColor : Theme.primary
        text: view.form ? view.form.message : ""
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    ColumnLayout {
        objectName: "certificateOffer"
        visible: view.form !== null && view.form.certificateOffered
        Layout.fillWidth: true
        Layout.topMargin: 8
        spacing: 4

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "Host: " + (view.form ? view.form.certificateHost : "")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            Layout.fillWidth: true
            objectName: "certificateFingerprint"
            wrapMode: Text.WrapAnywhere
            font.family: FixedPitchFont.family
            font.pixelSize: 12
            text: "SHA-256: " + (view.form ? view.form.certificateFingerprint : "")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        DialogButton {
            objectName: "trustButton"
            text: "Trust this certificate"
            enabled: view.form !== null && !view.form.busy
            onClicked: view.form.trustCertificate()
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        spacing: 8

        DialogButton {
            objectName: "forgetButton"
            visible: view.form !== null && view.form.canForget
            text: "Forget"
            flat: true
            enabled: view.form !== null && !view.form.busy
            onClicked: view.form.forget()
        }
        Item {
            Layout.fillWidth: true
        }
        BusyIndicator {
            visible: view.form !== null && view.form.busy
            running: visible
            implicitWidth: 32
            implicitHeight: 32
            Accessible.ignored: true
        }
        // A plain row, as in the dialogs (a button box would make its buttons flat and show up
        // on the accessibility bus as an unnamed container).
        Row {
            spacing: 8
            DialogButton {
                objectName: "testConnectionButton"
                text: "Test connection"
                flat: true
                enabled: view.form !== null && !view.form.busy
                onClicked: view.form.testConnection()
            }
            DialogButton {
                objectName: "connectButton"
                text: "Connect"
                highlighted: true
                enabled: view.form !== null && !view.form.busy
                onClicked: view.form.connectToServer()
            }
        }
    }
}
