import QtQuick
import QtQuick.Controls
import Skeldrin

// One menu of the menu bar: its items with their shortcuts, enabled as the commands say.
ThemedMenu {
    id: menu
    property var entries: []
    property AppCommands commands: null

    // Opened by a key: the first entry that can run is highlighted, so Return runs it.
    function highlightFirst() {
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i) as CommandMenuItem
            if (entry !== null && entry.enabled) {
                currentIndex = i
                return
            }
        }
    }

    // The entries are made when the menu first opens: the window's first frame does not wait
    // for every menu's.
    property bool built: false
    onAboutToShow: {
        if (built)
            return
        built = true
        for (const entry of entries) {
            if (entry.id === "")
                append(separatorItem.createObject(menu.contentItem))
            else
                append(commandItem.createObject(menu.contentItem, { commandId: entry.id, text: entry.title, shortcutText: entry.shortcut, commands: menu.commands }))
        }
    }
    Component {
        id: separatorItem
        ThemedMenuSeparator {}
    }
    Component {
        id: commandItem
        CommandMenuItem {}
    }
}
