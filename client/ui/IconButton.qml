import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Velmor.Ui

// An icon button whose tooltip label is also its accessible name; a screen reader's press clicks
// it. A button with a keyboard shortcut shows the shortcut after the label in its tooltip, and
// that whole text is the accessible description, so a screen reader reads both.
ToolButton {
    id: control

    property string glyph
    property string tip
    // The shortcut as the platform writes it (Shortcut.nativeText); empty when there is none.
    property string shortcutText
    readonly property string tipText: shortcutText.length > 0 ? tip + " (" + shortcutText + ")" : tip

    text: glyph
    font.family: Theme.iconFont
    font.pixelSize: 24
    display: AbstractButton.TextOnly
    // Reached by Tab; a click leaves the focus where it was (in the composer, as a rule).
    focusPolicy: Qt.TabFocus

    // Reached by the keyboard, the tooltip shows as on hover: that is how a keyboard user
    // learns the shortcut.
    ToolTip.visible: (hovered || visualFocus) && tip.length > 0
    ToolTip.delay: 500
    ToolTip.text: tipText

    Accessible.role: Accessible.Button
    Accessible.name: tip
    Accessible.description: tipText
    Accessible.onPressAction: if (control.enabled) control.clicked()

    // Enter on a focused button presses it, as Space does. Ctrl+Enter is left to the window's
    // shortcut (send).
    Keys.onReturnPressed: event => control.pressByKey(event)
    Keys.onEnterPressed: event => control.pressByKey(event)
    function pressByKey(event) {
        event.accepted = (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier;
        if (event.accepted && control.enabled)
            control.clicked();
    }

    // Inside a scrolling list (the copy buttons of a reply), a button reached by Tab is
    // scrolled into view. The list may have built the reply just now, before its layout has
    // placed the button: so the button is revealed again after each of the next frames' layout.
    onActiveFocusChanged: {
        revealAfterLayout.framesLeft = activeFocus && revealInFlickable() && control.Window.window ? 3 : 0;
        if (revealAfterLayout.framesLeft > 0)
            control.Window.window.update();
    }
    Connections {
        id: revealAfterLayout
        property int framesLeft: 0
        target: control.Window.window
        enabled: framesLeft > 0
        // Emitted once a frame, after the layout pass.
        function onAfterAnimating() {
            if (!control.activeFocus) {
                framesLeft = 0;
                return;
            }
            control.revealInFlickable();
            framesLeft -= 1;
            if (framesLeft > 0)
                control.Window.window.update();
        }
    }
    // Returns whether the button lies in a scrolling list.
    function revealInFlickable() {
        for (let flickable = control.parent; flickable; flickable = flickable.parent) {
            if (!(flickable instanceof Flickable))
                continue;
            const top = control.mapToItem(flickable.contentItem, 0, 0).y - 8;
            const bottom = top + control.height + 16;
            const first = flickable.originY - flickable.topMargin;
            const last = Math.max(first, flickable.originY + flickable.contentHeight + flickable.bottomMargin - flickable.height);
            if (top < flickable.contentY)
                flickable.contentY = Math.max(first, top);
            else if (bottom > flickable.contentY + flickable.height)
                flickable.contentY = Math.min(last, bottom - flickable.height);
            // A list that keeps its end in view when its height changes stops doing so once
            // the focus has taken it elsewhere.
            if (flickable.showsEnd !== undefined)
                flickable.showsEnd = flickable.atYEnd;
            return true;
        }
        return false;
    }

    // The focus ring: shown only when the keyboard brought the focus here.
    Rectangle {
        objectName: "focusRing"
        anchors.fill: parent
        anchors.margins: 3
        radius: Math.min(width, height) / 2
        visible: control.visualFocus
        color: "transparent"
        border.width: 2
        border.color: Theme.primary
    }
}
