import QtQuick
import Skeldrin

// A thin capsule bar: the filled part in proportion to value (0 to 1); any positive value shows
// at least a round dot.
Rectangle {
    id: bar
    property real value: 0
    property real barHeight: 4
    property color tone: Theme.foreground

    implicitHeight: barHeight
    implicitWidth: 120
    radius: height / 2
    color: Theme.border
    Rectangle {
        width: Fmt.thinBarFill(bar.value, bar.width, bar.height)
        height: parent.height
        radius: height / 2
        color: bar.tone
        visible: width > 0
    }
    Accessible.role: Accessible.ProgressBar
    Accessible.name: Fmt.thinBarAccessibleValue(value)
}
