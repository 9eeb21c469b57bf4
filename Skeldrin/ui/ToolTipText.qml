import QtQuick
import QtQuick.Controls
import Skeldrin

// A hover tooltip in the kit's colours, shown after the usual delay.
ToolTip {
    id: tip
    property bool shown: false
    visible: shown && text !== ""
    delay: 700
    // Plain text: a tooltip often shows a daemon's or GitHub's own words. Laid out only while
    // the pointer is on its owner: a table's cells change their tooltips at every poll.
    contentItem: BodyText {
        text: tip.shown ? tip.text : ""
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
