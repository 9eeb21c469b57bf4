import QtQuick
import QtQuick.Controls
import Skeldrin

// One menu of the menu bar: its items with their shortcuts, enabled as the commands say.
Menu {
    id: menu
    property var entries: []
    property AppCommands commands: null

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
        onObjectAdded: (index, object) => menu.insertItem(index, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }

    padding: 5
    background: Rectangle {
        implicitWidth: 260
        color: Theme.surface
        border.width: 1
        border.color: Theme.border
        radius: 7
    }
}
