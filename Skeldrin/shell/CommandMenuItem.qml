import QtQuick
import Skeldrin

// A menu entry that carries out one of the app's commands, enabled as they say.
ThemedMenuItem {
    id: item
    property string commandId
    property AppCommands commands: null

    enabled: commands !== null && commands.enabled[commandId] === true
    // Why it is off, under its title.
    detailText: commands !== null && !enabled ? (commands.reasons[commandId] || "") : ""
    onTriggered: commands.trigger(commandId)
}
