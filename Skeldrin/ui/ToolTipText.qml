import QtQuick
import QtQuick.Controls
import Skeldrin

// A hover tooltip in the kit's colours, shown after the usual delay.
ToolTip {
    id: tip
    property bool shown: false
    visible: shown && text !== ""
    delay: 700
    font.family: Theme.textFamily
    font.pixelSize: 11
    contentItem: Text {
        text: tip.text
        font: tip.font
        color: Theme.foreground
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        color: Theme.surface
        border.width: 1
        border.color: Theme.border
        radius: 5
    }
}
