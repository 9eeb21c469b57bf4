import QtQuick
import QtQuick.Controls
import Skeldrin

// One menu of the menu bar: its items with their shortcuts, enabled as the commands say.
Menu {
    id: menu
    property var entries: []
    property AppCommands commands: null
    // The widest item's natural width: the menu is as wide as its longest title and shortcut.
    property real widest: 0

    Instantiator {
        model: menu.entries
        delegate: CommandMenuItem {
            required property var modelData
            commandId: modelData.id
            text: modelData.title
            shortcutText: modelData.shortcut
            enabled: commandId !== "" && menu.commands !== null
                     && menu.commands.enabled[commandId] === true
            onTriggered: menu.commands.trigger(commandId)
        }
        onObjectAdded: (index, object) => {
            menu.insertItem(index, object)
            menu.widest = Math.max(menu.widest, object.implicitWidth)
        }
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }

    padding: Theme.spacingXS
    background: Rectangle {
        implicitWidth: Math.max(200, menu.widest + menu.leftPadding + menu.rightPadding)
        color: Theme.surface
        border.width: 1
        border.color: Theme.border
        radius: 7
    }
}
