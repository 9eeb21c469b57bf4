pragma ComponentBehavior: Bound
import QtQuick
import Skeldrin

// One capsule per filter value with its count; the current one is inverted. A click, or Space or
// Return on a chip reached with Tab, chooses it: `chosen` tells the owner, which sets `selection`
// (the chips never set it themselves, so the owner's binding holds). Left and Right move between
// chips. The chips are keyed by filter value, so new counts change the figures of the chips.
Row {
    id: chips
    // Rows of filter, title and count, in display order.
    property KeyedListModel model: null
    property var selection
    signal chosen(var filter)

    spacing: Theme.spacingS
    Repeater {
        id: repeater
        model: chips.model
        Rectangle {
            id: chip
            // The chip's roles, updated in place when its count changes.
            required property var model
            required property int index
            readonly property bool selected: chips.selection === chip.model.filter
            readonly property string title: chip.model.title
            readonly property var count: chip.model.count
            implicitWidth: content.implicitWidth + 22
            implicitHeight: content.implicitHeight + 10
            radius: height / 2
            color: selected ? Theme.foreground : Theme.cardFill
            border.width: 1
            border.color: selected ? "transparent" : Theme.border
            // Only Tab gives a chip the focus, so the ring shows for the keyboard alone.
            activeFocusOnTab: true
            Keys.onSpacePressed: chips.chosen(chip.model.filter)
            Keys.onReturnPressed: chips.chosen(chip.model.filter)
            Keys.onEnterPressed: chips.chosen(chip.model.filter)
            Keys.onLeftPressed: chips.focusChip(index - 1)
            Keys.onRightPressed: chips.focusChip(index + 1)
            FocusRing {
                shown: chip.activeFocus
                controlRadius: chip.radius
            }
            Row {
                id: content
                anchors.centerIn: parent
                spacing: Theme.spacingS
                BodyText {
                    text: chip.title
                    anchors.verticalCenter: parent.verticalCenter
                    font.pixelSize: Theme.smallSize
                    font.weight: Font.Medium
                    color: chip.selected ? Theme.onForeground : Theme.foreground
                    Accessible.ignored: true
                }
                MonoText {
                    text: String(chip.count)
                    anchors.verticalCenter: parent.verticalCenter
                    font.pixelSize: Theme.captionSize
                    color: chip.selected ? Theme.alpha(Theme.onForeground, 0.7) : Theme.muted
                    Accessible.ignored: true
                }
            }
            TapHandler { onTapped: chips.chosen(chip.model.filter) }
            Accessible.role: Accessible.Button
            Accessible.name: title + ", " + count
            Accessible.checkable: true
            Accessible.checked: selected
            Accessible.focusable: true
            Accessible.onPressAction: chips.chosen(chip.model.filter)
        }
    }

    function focusChip(index) {
        const chip = repeater.itemAt(index)
        if (chip) chip.forceActiveFocus(Qt.TabFocusReason)
    }
}
