import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor

DialogFrame {
    id: view

    // Typed, so it turns null when the state goes away before the popup has finished closing.
    required property TrainCredentialsDialogState dialog

    title: "Enter train mode"
    contentWidth: 420

    onOpened: passwordField.forceActiveFocus()
    onClosed: {
        if (view.dialog)
            view.dialog.dismiss();
        view.destroy();
    }
    Connections {
        target: view.dialog
        function onClosed() { view.close(); }
    }

    ColumnLayout {
        width: parent.width
        spacing: 0

        Label {
            text: "Train mode password"
            font.pixelSize: 12
            color: Theme.primary
            Accessible.ignored: true
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 2

            TextField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                echoMode: view.dialog.obscurePassword ? TextInput.Password : TextInput.Normal
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                text: view.dialog.passwordController.text
                onTextChanged: if (view.dialog.passwordController.text !== text) view.dialog.passwordController.text = text
                Accessible.name: "Train mode password"
                // No submit action: Enter here does not continue.
            }
            IconButton {
                glyph: Theme.iconPaste
                tip: "Paste password"
                onClicked: view.dialog.pastePassword()
            }
            IconButton {
                objectName: "showHideButton"
                glyph: view.dialog.obscurePassword ? Theme.iconVisibility : Theme.iconVisibilityOff
                tip: view.dialog.showHideTip
                onClicked: view.dialog.toggleObscurePassword()
            }
        }

        Label {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            text: "OR"
            Accessible.ignored: true
        }

        Label {
            text: "Authenticator code"
            font.pixelSize: 12
            color: Theme.primary
            Accessible.ignored: true
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 2

            TextField {
                id: codeField
                objectName: "codeField"
                Layout.fillWidth: true
                placeholderText: "000000"
                // Typing stops at six characters; a longer pasted text is kept whole for Continue to reject.
                maximumLength: view.dialog.codeMaxLength
                inputMethodHints: Qt.ImhPreferNumbers | Qt.ImhNoPredictiveText
                text: view.dialog.codeController.text
                onTextChanged: if (view.dialog.codeController.text !== text) view.dialog.codeController.text = text
                onAccepted: view.dialog.submit()
                Accessible.name: "Authenticator code"
                Accessible.description: "000000"

            }
            IconButton {
                glyph: Theme.iconPaste
                tip: "Paste authenticator code"
                onClicked: view.dialog.pasteCode()
            }
        }

        Label {
            objectName: "dialogError"
            visible: view.dialog.hasError
            Layout.fillWidth: true
            Layout.topMargin: 10
            wrapMode: Text.Wrap
            color: Theme.errorColor
            text: view.dialog.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }

    footer: DialogButtonBox {
        background: Item {}
        DialogButton {
            text: "Cancel"
            flat: true
            onClicked: view.dialog.dismiss()
        }
        DialogButton {
            text: "Continue"
            highlighted: true
            onClicked: view.dialog.submit()
        }
    }
}
