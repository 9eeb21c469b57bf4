pragma ComponentBehavior: Bound
import QtQuick
import Skeldrin

// The step dots and the "03 / 04" counter; one element for assistive technology.
Row {
    id: indicator
    objectName: "stepIndicator"
    property int current: 1
    property int total: 4
    property string counterText
    property string label

    spacing: Theme.spacingL
    Accessible.role: Accessible.StaticText
    Accessible.name: label

    Row {
        spacing: 3  // no-token: the dots' own geometry, as their 4-point height
        anchors.verticalCenter: parent.verticalCenter
        Repeater {
            model: indicator.total
            delegate: Rectangle {
                required property int index
                readonly property int number: index + 1
                width: number === indicator.current ? 20 : 10
                height: 4
                radius: 2
                color: number <= indicator.current ? Theme.foreground : Theme.border
                Behavior on width { SpringAnimation { spring: 6; damping: 0.85 } }
                Accessible.ignored: true
            }
        }
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: indicator.counterText
        textFormat: Text.PlainText
        font.family: Theme.monoFamily
        font.pixelSize: Theme.captionSize
        font.weight: Font.Medium
        color: Theme.muted
        Accessible.ignored: true
    }
}
