import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// One entry of a ThemedMenu: its title, and its shortcut on the right; a detail, when given,
// under the title (why the entry is off).
MenuItem {
    id: item
    property string shortcutText
    property string detailText

    implicitHeight: Math.max(28, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: Theme.spacingL
    rightPadding: Theme.spacingL
    font.family: Theme.textFamily
    font.pixelSize: Theme.bodySize
    Accessible.description: detailText
    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            spacing: Theme.spacing5XL
            Layout.fillWidth: true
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
        // Wrapped at the menu's width, never cut: why the entry is off is read whole.
        Text {
            objectName: "entryDetail"
            visible: item.detailText !== ""
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            text: item.detailText
            font.family: Theme.textFamily
            font.pixelSize: Theme.smallSize
            color: Theme.muted
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
    }
    background: Rectangle {
        radius: 5
        color: item.highlighted && item.enabled ? Theme.subtleFill : "transparent"
    }
}
