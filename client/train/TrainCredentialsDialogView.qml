import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor.Ui
import Velmor.Train

DialogFrame {
    id: view

    // Typed, so it turns null when the state goes away before the popup has finished closing.
    required property TrainCredentialsDialog dialog

    title: "Enter train mode"
    contentWidth: 420

    initialFocus: passwordField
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

            // A bare TextInput rather than a TextField: in password mode a TextField reaches the
            // accessibility bus without its name, so a screen reader announced an unnamed
            // "password text". Setting Accessible.passwordEdit by hand loses it the same way; the
            // input marks itself as a password field. The frame below gives it the code field's look.
            Item {
                Layout.fillWidth: true
                implicitHeight: codeField.implicitHeight

                TextInput {
                    id: passwordField
                    objectName: "passwordField"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    leftPadding: codeField.leftPadding
                    rightPadding: codeField.rightPadding
                    font: codeField.font
                    color: codeField.color
                    selectionColor: codeField.selectionColor
                    selectedTextColor: codeField.selectedTextColor
                    selectByMouse: true
                    clip: true
                    activeFocusOnTab: true
                    echoMode: view.dialog.obscurePassword ? TextInput.Password : TextInput.Normal
                    passwordCharacter: "\u2022"
                    // While hidden, the accessibility bus gets the bullets, never the text.
                    SecretField.enabled: true
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    text: view.dialog.passwordController.text
                    onTextChanged: if (view.dialog.passwordController.text !== text) view.dialog.passwordController.text = text
                    Accessible.role: Accessible.EditableText
                    Accessible.name: "Train mode password"
                    // No submit action: Enter here does not continue.
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.IBeamCursor
                    acceptedButtons: Qt.NoButton
                }
                Rectangle {
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: codeField.bottomPadding / 2
                    height: passwordField.activeFocus ? 2 : 1
                    color: passwordField.activeFocus ? Theme.primary : codeField.Material.hintTextColor
                    Accessible.ignored: true
                }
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

    // The actions, right-aligned, in a plain row (see DialogFrame).
    footer: RowLayout {
        spacing: 8
        Item {
            Layout.fillWidth: true
            implicitHeight: 52
        }
        DialogButton {
            text: "Cancel"
            flat: true
            onClicked: view.dialog.dismiss()
        }
        DialogButton {
            text: "Continue"
            highlighted: true
            onClicked: view.dialog.submit()
            Layout.rightMargin: 8
        }
    }
}
