import QtQuick
import QtQuick.Controls
import Skeldrin

// The main window's menu bar, drawn from the commands' menus.
MenuBar {
    id: bar
    property AppCommands commands: null

    Instantiator {
        model: bar.commands ? bar.commands.menus : []
        delegate: CommandMenu {
            required property var modelData
            title: modelData.title
            entries: modelData.items
            commands: bar.commands
        }
        onObjectAdded: (index, object) => bar.insertMenu(index, object)
        onObjectRemoved: (index, object) => bar.removeMenu(object)
    }

    delegate: MenuBarItem {
        id: menuBarItem
        leftPadding: Theme.spacingL
        rightPadding: Theme.spacingL
        topPadding: Theme.spacingXS
        bottomPadding: Theme.spacingXS
        font.family: Theme.textFamily
        font.pixelSize: Theme.bodySize
        contentItem: Text {
            text: menuBarItem.text
            font: menuBarItem.font
            color: Theme.foreground
            textFormat: Text.PlainText
        }
        background: Rectangle {
            radius: 5
            color: Qt.rgba(Theme.foreground.r, Theme.foreground.g, Theme.foreground.b,
                           menuBarItem.highlighted ? 0.08 : 0)
        }
    }
    leftPadding: Theme.spacingXS
    background: Rectangle {
        implicitHeight: 28
        color: Theme.background
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: Theme.border
        }
    }
}
