import QtQuick
import Skeldrin

// One line of text that ends in an ellipsis when it is too long and that the user can still
// select and copy: a press turns it into a field of the whole text until focus leaves.
Item {
    id: line
    property string text
    property color color: Theme.foreground
    property font font: Theme.body
    property int elide: Text.ElideRight
    readonly property bool truncated: shown.truncated

    implicitWidth: shown.implicitWidth
    implicitHeight: shown.implicitHeight
    clip: true

    Text {
        id: shown
        anchors.fill: parent
        visible: !editor.activeFocus
        text: line.text
        font: line.font
        color: line.color
        elide: line.elide
        maximumLineCount: 1
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        Accessible.ignored: true
    }
    TextInput {
        id: editor
        anchors.fill: parent
        opacity: activeFocus ? 1 : 0
        text: line.text
        font: line.font
        color: line.color
        readOnly: true
        selectByMouse: true
        verticalAlignment: TextInput.AlignVCenter
        selectionColor: Theme.alpha(Theme.foreground, 0.2)
        selectedTextColor: Theme.foreground
        onActiveFocusChanged: if (!activeFocus) deselect()
        Accessible.ignored: true
    }
    HoverHandler { id: hover }
    ToolTipText { text: line.text; shown: hover.hovered && line.truncated && !editor.activeFocus }
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
