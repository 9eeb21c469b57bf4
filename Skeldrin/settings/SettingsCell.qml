import QtQuick
import QtQuick.Layouts
import Skeldrin

// One padded cell of a section's card with a hairline over its top; at least 44 points tall, its
// content centred vertically. Children fill its width when they ask to (Layout.fillWidth).
Item {
    id: cell
    default property alias content: slot.data

    Layout.fillWidth: true
    implicitWidth: slot.implicitWidth + 2 * SettingsKit.rowHorizontal
    implicitHeight: Math.max(SettingsKit.rowHeight, slot.implicitHeight + 2 * SettingsKit.rowVertical)

    ColumnLayout {
        id: slot
        x: SettingsKit.rowHorizontal
        width: cell.width - 2 * SettingsKit.rowHorizontal
        y: Math.round((cell.height - height) / 2)
        spacing: 0
    }
    Rectangle {
        x: SettingsKit.rowHorizontal
        width: cell.width - SettingsKit.rowHorizontal
        height: 1
        color: Theme.border
        Accessible.ignored: true
    }
}
