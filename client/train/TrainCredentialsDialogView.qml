import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor

Dialog {
    id: view

    required property var dialog

    title: "Enter train mode"
    modal: true
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Accessible.role: Accessible.Dialog
    Accessible.name: title

    onOpened: passwordField.forceActiveFocus()
    onClosed: {
        view.dialog.dismiss();
        view.destroy();
    }
    Connections {
        target: view.dialog
        function onClosed() { view.close(); }
    }

    ColumnLayout {
        width: 420
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 2

            TextField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                placeholderText: "Train mode password"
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

        RowLayout {
            Layout.fillWidth: true
            spacing: 2

            TextField {
                id: codeField
                objectName: "codeField"
                Layout.fillWidth: true
                placeholderText: "Authenticator code"
                // Typing stops at six characters; a longer pasted text is kept whole for Continue to reject.
                maximumLength: view.dialog.codeMaxLength
                inputMethodHints: Qt.ImhPreferNumbers | Qt.ImhNoPredictiveText
                text: view.dialog.codeController.text
                onTextChanged: if (view.dialog.codeController.text !== text) view.dialog.codeController.text = text
                onAccepted: view.dialog.submit()
                Accessible.name: "Authenticator code"
                Accessible.description: "000000"

                Label {
                    // The hint shows while the field is empty, under its label.
                    visible: codeField.text.length === 0 && codeField.activeFocus
                    anchors.verticalCenter: parent.verticalCenter
                    x: codeField.leftPadding
                    text: "000000"
                    opacity: 0.5
                    Accessible.ignored: true
                }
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
        Button {
            text: "Cancel"
            flat: true
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: view.dialog.dismiss()
        }
        Button {
            text: "Continue"
            highlighted: true
            Material.foreground: Theme.primaryText
            Accessible.name: text
            Accessible.onPressAction: clicked()
            onClicked: view.dialog.submit()
        }
    }
}
