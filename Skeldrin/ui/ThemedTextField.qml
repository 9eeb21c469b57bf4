import QtQuick
import Skeldrin

// A single-line text or password field in its own frame, with an optional trailing control.
// At most 420 points wide; narrower containers get the full width.
Rectangle {
    id: frame
    property alias text: input.text
    property alias prompt: input.placeholderText
    property bool mono: false
    property bool secure: false
    property alias input: input
    // The frame shows focus whenever the text control has it; a caller moves focus through
    // `input.forceActiveFocus()` or binds `input.focus` (a gallery may set this itself).
    property bool focused: input.activeFocus
    default property alias trailing: trailingRow.data
    signal accepted()

    implicitWidth: 420
    implicitHeight: Math.max(input.implicitHeight, trailingRow.implicitHeight) + 16
    width: parent ? Math.min(parent.width, 420) : implicitWidth
    radius: 6
    color: Theme.surface
    border.width: focused ? 1.5 : 1
    border.color: focused ? Theme.alpha(Theme.foreground, 0.6) : Theme.border

    // A bare text input: a TextField in password mode hides its accessible name.
    TextInput {
        id: input
        property string placeholderText
        property color placeholderTextColor
        anchors.left: parent.left
        anchors.leftMargin: Theme.spacingL
        anchors.right: trailingRow.left
        anchors.rightMargin: trailingRow.implicitWidth > 0 ? Theme.spacingM : 0
        anchors.verticalCenter: parent.verticalCenter
        padding: 0
        activeFocusOnTab: true
        clip: true
        echoMode: frame.secure ? TextInput.Password : TextInput.Normal
        passwordCharacter: "\u2022"
        font.family: frame.mono ? Theme.monoFamily : Theme.textFamily
        font.pixelSize: Theme.bodySize
        color: Theme.foreground
        placeholderTextColor: Theme.faint
        selectionColor: Theme.alpha(Theme.foreground, 0.2)
        selectedTextColor: Theme.foreground
        horizontalAlignment: TextInput.AlignLeft
        verticalAlignment: TextInput.AlignVCenter
        selectByMouse: true
        onAccepted: frame.accepted()
        // The prompt drawn in the empty field, said after the field's name.
        Accessible.description: placeholderText

        Text {
            anchors.fill: parent
            text: input.placeholderText
            font: input.font
            color: input.placeholderTextColor
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            visible: input.text.length === 0 && input.preeditText.length === 0
            Accessible.ignored: true
        }
    }
    Row {
        id: trailingRow
        anchors.right: parent.right
        anchors.rightMargin: Theme.spacingL
        anchors.verticalCenter: parent.verticalCenter
        spacing: Theme.spacingM
    }
}
