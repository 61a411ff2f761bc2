import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmor.Ui

// A secret (the API token, the train password) in a row with its paste and show/hide buttons.
// The text and whether it shows belong to the state; the row forwards the paste click and
// Enter to its user.
//
// A bare TextInput rather than a TextField: in password mode a TextField reaches the
// accessibility bus without its name, so a screen reader announced an unnamed "password text".
// Setting Accessible.passwordEdit by hand loses it the same way; the input marks itself as a
// password field. The frame below gives it the look of a TextField of the same form.
RowLayout {
    id: control

    // Null once the state has gone (the form closing before its view).
    property TextController controller
    property SecretVisibility secretVisibility
    // The text field this one looks like: its padding, font, colours and height.
    required property TextField looksLike
    // The field's accessible name.
    property string name
    // Shown while the field is empty, and read as the field's accessible description.
    property string hint
    property string pasteTip
    // Object names of the field and its buttons.
    property string fieldName
    property string pasteButtonName
    property string showButtonName
    // The field itself, for the focus.
    readonly property alias input: field

    // Enter in the field.
    signal accepted()
    signal pasteClicked()

    spacing: 2

    Item {
        Layout.fillWidth: true
        implicitHeight: control.looksLike.implicitHeight

        TextInput {
            id: field
            objectName: control.fieldName
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: control.looksLike.leftPadding
            rightPadding: control.looksLike.rightPadding
            font: control.looksLike.font
            color: control.looksLike.color
            selectionColor: control.looksLike.selectionColor
            selectedTextColor: control.looksLike.selectedTextColor
            selectByMouse: true
            clip: true
            activeFocusOnTab: true
            echoMode: control.secretVisibility && !control.secretVisibility.obscured ? TextInput.Normal : TextInput.Password
            passwordCharacter: "\u2022"
            // While hidden, the accessibility bus gets the bullets, never the text.
            SecretField.enabled: true
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            text: control.controller ? control.controller.text : ""
            onTextChanged: if (control.controller && control.controller.text !== text) control.controller.text = text
            onAccepted: control.accepted()
            Accessible.role: Accessible.EditableText
            Accessible.name: control.name
            Accessible.description: control.hint
        }
        Label {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: control.looksLike.leftPadding
            visible: field.text.length === 0 && text.length > 0
            elide: Text.ElideRight
            color: control.looksLike.placeholderTextColor
            font: control.looksLike.font
            text: control.hint
            Accessible.ignored: true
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
            anchors.bottomMargin: control.looksLike.bottomPadding / 2
            height: field.activeFocus ? 2 : 1
            color: field.activeFocus ? Theme.primary : control.looksLike.Material.hintTextColor
            Accessible.ignored: true
        }
    }
    IconButton {
        objectName: control.pasteButtonName
        glyph: Theme.iconPaste
        tip: control.pasteTip
        onClicked: control.pasteClicked()
    }
    IconButton {
        objectName: control.showButtonName
        glyph: control.secretVisibility && !control.secretVisibility.obscured ? Theme.iconVisibilityOff : Theme.iconVisibility
        tip: control.secretVisibility ? control.secretVisibility.tip : ""
        onClicked: if (control.secretVisibility) control.secretVisibility.toggle()
    }
}
