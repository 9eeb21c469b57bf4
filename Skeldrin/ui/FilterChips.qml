import QtQuick
import Skeldrin

// One capsule per filter value with its count; the current one is inverted, a click selects.
Row {
    id: chips
    // [{filter, count}] in display order.
    property var model: []
    // The chip's title for a filter value.
    property var titleFor: function (filter) { return String(filter) }
    property var selection

    spacing: 6
    Repeater {
        model: chips.model
        Rectangle {
            id: chip
            required property var modelData
            readonly property bool selected: chips.selection === modelData.filter
            readonly property string title: chips.titleFor(modelData.filter)
            implicitWidth: content.implicitWidth + 22
            implicitHeight: content.implicitHeight + 10
            radius: height / 2
            color: selected ? Theme.foreground : Theme.cardFill
            border.width: 1
            border.color: selected ? "transparent" : Theme.border
            Row {
                id: content
                anchors.centerIn: parent
                spacing: 6
                Text {
                    text: chip.title
                    anchors.verticalCenter: parent.verticalCenter
                    font.family: Theme.textFamily
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: chip.selected ? Theme.onForeground : Theme.foreground
                    textFormat: Text.PlainText
                }
                Text {
                    text: String(chip.modelData.count)
                    anchors.verticalCenter: parent.verticalCenter
                    font.family: Theme.monoFamily
                    font.pixelSize: 11
                    color: chip.selected ? Theme.alpha(Theme.onForeground, 0.7) : Theme.muted
                }
            }
            TapHandler { onTapped: chips.selection = chip.modelData.filter }
            Accessible.role: Accessible.Button
            Accessible.name: title + ", " + modelData.count
            Accessible.checkable: true
            Accessible.checked: selected
            Accessible.onPressAction: chips.selection = chip.modelData.filter
        }
    }
}
