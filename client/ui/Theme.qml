pragma Singleton
import QtQuick

// The dark theme's colours and the icon font, in one place for every component.
QtObject {
    readonly property color screenBackground: "#0B0D0F"
    readonly property color primary: "#9AF0C3"
    readonly property color primaryText: "#102018"
    readonly property color secondary: "#03DAC6"
    readonly property color errorColor: "#CF6679"
    readonly property color surface: "#15191C"
    readonly property color surfaceText: "#FFFFFF"
    readonly property color background: "#121212"
    // The scheme sets no outline colour, so the outline falls back to the on-background white.
    readonly property color outline: "#FFFFFF"
    readonly property color inputFill: "#15191C"
    readonly property color border: "#2A302E"
    readonly property color bannerBackground: "#20352B"
    readonly property color errorLine: "#FF9D9D"
    readonly property color userBubble: "#20262C"
    readonly property color userBubbleBorder: "#343B40"
    readonly property color logoBorder: "#46705B"
    readonly property color logoFill: Qt.rgba(primary.r, primary.g, primary.b, 0.1)
    // Code blocks in replies: a surface a little lighter than the screen, with a header row.
    readonly property color codeSurface: "#161B1E"
    readonly property color codeLabel: "#9AA5A0"
    readonly property int codeSideMargin: 14
    readonly property int codeHeaderHeight: 36

    readonly property int maxBodyWidth: 920
    readonly property int maxBubbleWidth: 720
    // 15.5 logical pixels; pixelSize takes whole numbers only, so the size goes in points.
    readonly property real messagePointSize: 15.5 * 72 / 96

    readonly property FontLoader iconFontLoader: FontLoader {
        source: "qrc:/velmor/fonts/MaterialIcons-Regular.ttf"
    }
    readonly property string iconFont: iconFontLoader.name

    // Material Icons code points.
    readonly property string iconAddComment: "\ue266"
    readonly property string iconSettings: "\ue8b8"
    readonly property string iconArrowUp: "\ue5d8"
    readonly property string iconStop: "\ue047"
    readonly property string iconCopy: "\ue14d"
    readonly property string iconPaste: "\ue14f"
    readonly property string iconVisibility: "\ue8f4"
    readonly property string iconVisibilityOff: "\ue8f5"
}
