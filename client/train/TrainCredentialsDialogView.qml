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

    initialFocus: passwordRow.input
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
        // No submit action: Enter here does not continue.
        SecretInput {
            id: passwordRow
            Layout.fillWidth: true
            looksLike: codeField
            controller: view.dialog.passwordController
            secretVisibility: view.dialog.passwordVisibility
            name: "Train mode password"
            pasteTip: "Paste password"
            fieldName: "passwordField"
            showButtonName: "showHideButton"
            onPasteClicked: view.dialog.pastePassword()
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
