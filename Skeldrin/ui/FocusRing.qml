import QtQuick
import Skeldrin

// The keyboard-focus ring: 3 points outside the control, always present, visible only while
// `shown`. It changes no layout.
Rectangle {
    property bool shown: false
    property real controlRadius: 6

    anchors.fill: parent
    anchors.margins: -3  // no-token: the ring stands just outside the control
    radius: controlRadius + 2
    color: "transparent"
    border.width: 1.5
    border.color: Theme.alpha(Theme.foreground, shown ? 0.45 : 0)
    Accessible.ignored: true
}
