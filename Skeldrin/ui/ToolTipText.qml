import QtQuick
import QtQuick.Controls
import Skeldrin

// A hover tooltip in the kit's colours, shown after the usual delay.
ToolTip {
    id: tip
    property bool shown: false
    visible: shown && text !== ""
    delay: 700
    // Plain text: a tooltip often shows a daemon's or GitHub's own words.
    contentItem: BodyText {
        text: tip.text
        font.pixelSize: Theme.captionSize
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
    background: Rectangle {
        color: Theme.surface
        border.width: 1
        border.color: Theme.border
        radius: 5
    }
}
