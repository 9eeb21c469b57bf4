pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Skeldrin

// "Appearance": one segment per choice; choosing one stores it, and every window follows. Tab
// reaches the segments; Left and Right choose the one beside.
RowLayout {
    id: picker
    // The app's Appearance object.
    required property var appearance
    // Off where a row around the picker names it already.
    property bool labelShown: true

    spacing: Theme.spacingL
    BodyText {
        visible: picker.labelShown
        text: qsTr("Appearance")
        Layout.alignment: Qt.AlignVCenter
    }
    Rectangle {
        id: track
        implicitWidth: segments.implicitWidth + 4
        implicitHeight: segments.implicitHeight + 4
        radius: 7
        color: Theme.subtleFill
        border.width: 1
        border.color: Theme.border
        Accessible.role: Accessible.PageTabList
        Accessible.name: qsTr("Appearance")
        Accessible.focusable: true

        activeFocusOnTab: true
        Keys.onLeftPressed: step(-1)
        Keys.onRightPressed: step(1)
        function step(by) {
            const choices = picker.appearance.choices
            const at = choices.indexOf(picker.appearance.choice) + by
            if (at >= 0 && at < choices.length) picker.appearance.choice = choices[at]
        }

        Row {
            id: segments
            anchors.centerIn: parent
            Repeater {
                model: picker.appearance.choices
                Rectangle {
                    id: segment
                    required property int index
                    required property string modelData
                    readonly property bool selected: picker.appearance.choice === modelData
                    implicitWidth: label.implicitWidth + 24
                    implicitHeight: label.implicitHeight + 10
                    radius: 5
                    color: selected ? Theme.surface : "transparent"
                    border.width: selected ? 1 : 0
                    border.color: Theme.border
                    BodyText {
                        id: label
                        anchors.centerIn: parent
                        text: picker.appearance.titles[segment.index]
                        font.pixelSize: Theme.smallSize
                        font.weight: segment.selected ? Font.Medium : Font.Normal
                        color: segment.selected ? Theme.foreground : Theme.muted
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: picker.appearance.choice = segment.modelData
                    }
                    Accessible.role: Accessible.PageTab
                    Accessible.name: label.text
                    Accessible.checkable: true
                    Accessible.checked: selected
                    Accessible.onPressAction: picker.appearance.choice = segment.modelData
                }
            }
        }
        // Clicks do not focus the track, so the ring shows for the keyboard alone.
        FocusRing {
            shown: track.activeFocus
            controlRadius: track.radius
        }
    }
}
