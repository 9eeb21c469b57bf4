import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// A menu entry with its shortcut on the right; an entry without a command is a divider.
MenuItem {
    id: item
    property string commandId
    property string shortcutText
    readonly property bool divider: commandId === ""

    implicitHeight: divider ? 9 : 26
    leftPadding: Theme.spacingL
    rightPadding: Theme.spacingL
    font.family: Theme.textFamily
    font.pixelSize: Theme.bodySize
    contentItem: RowLayout {
        spacing: Theme.spacing5XL
        visible: !item.divider
        Text {
            text: item.text
            Layout.fillWidth: true
            font: item.font
            color: item.enabled ? Theme.foreground : Theme.faint
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        BodyText {
            visible: item.shortcutText !== ""
            text: item.shortcutText
            font.pixelSize: Theme.smallSize
            color: item.enabled ? Theme.muted : Theme.faint
        }
    }
    background: Item {
        Rectangle {
            visible: !item.divider
            anchors.fill: parent
            radius: 4
            color: Qt.rgba(Theme.foreground.r, Theme.foreground.g, Theme.foreground.b,
                           item.highlighted && item.enabled ? 0.08 : 0)
        }
        Rectangle {
            visible: item.divider
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: Theme.spacingS
            anchors.rightMargin: Theme.spacingS
            height: 1
            color: Theme.border
        }
    }
    Accessible.ignored: divider
}
