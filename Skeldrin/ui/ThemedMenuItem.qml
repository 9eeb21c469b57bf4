import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// One entry of a ThemedMenu: its title, and its shortcut on the right.
MenuItem {
    id: item
    property string shortcutText

    implicitHeight: 28
    leftPadding: Theme.spacingL
    rightPadding: Theme.spacingL
    font.family: Theme.textFamily
    font.pixelSize: Theme.bodySize
    contentItem: RowLayout {
        spacing: Theme.spacing5XL
        Text {
            Layout.fillWidth: true
            text: item.text
            font: item.font
            color: item.enabled ? Theme.foreground : Theme.faint
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        Text {
            visible: item.shortcutText !== ""
            text: item.shortcutText
            font.family: Theme.textFamily
            font.pixelSize: Theme.smallSize
            color: item.enabled ? Theme.muted : Theme.faint
            textFormat: Text.PlainText
        }
    }
    background: Rectangle {
        radius: 5
        color: item.highlighted && item.enabled ? Theme.subtleFill : "transparent"
    }
}
