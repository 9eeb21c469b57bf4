import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import Skeldrin

// The main window's menu bar, drawn from the commands' menus. A title's mnemonic (Alt+F for
// "&File") opens its menu; F10 opens the first.
MenuBar {
    id: bar
    property AppCommands commands: null
    // The menu that is open, if any.
    property Menu openMenu: null

    // F10 opens the first menu, as the bar's own title would.
    Shortcut {
        sequence: "F10"
        context: Qt.WindowShortcut
        enabled: bar.openMenu === null
        onActivated: {
            const title = bar.itemAt(0)
            if (title)
                title.triggered()
        }
    }

    Instantiator {
        model: bar.commands ? bar.commands.menus : []
        delegate: CommandMenu {
            id: commandMenu
            required property var modelData
            title: modelData.title
            entries: modelData.items
            commands: bar.commands
            onOpened: bar.openMenu = commandMenu
            onClosed: {
                if (bar.openMenu === commandMenu)
                    bar.openMenu = null
            }
        }
        onObjectAdded: (index, object) => bar.insertMenu(index, object)
        onObjectRemoved: (index, object) => bar.removeMenu(object)
    }

    delegate: MenuBarItem {
        id: menuBarItem
        leftPadding: 10
        rightPadding: 10
        topPadding: 5
        bottomPadding: 5
        font.family: Theme.textFamily
        font.pixelSize: 13
        // Draws the title with its mnemonic underlined.
        contentItem: IconLabel {
            text: menuBarItem.text
            font: menuBarItem.font
            color: Theme.foreground
            alignment: Qt.AlignLeft
            // A title opens a menu: a menu item, named without its mnemonic's mark. The control
            // itself would say "menu bar" and "&File" (it sets its own role when accessibility
            // comes on), so the label speaks for it.
            Accessible.role: Accessible.MenuItem
            Accessible.name: menuBarItem.text.replace("&", "")
        }
        Accessible.ignored: true
        background: Rectangle {
            radius: 5
            color: Qt.rgba(Theme.foreground.r, Theme.foreground.g, Theme.foreground.b,
                           menuBarItem.highlighted ? 0.08 : 0)
        }
    }
    leftPadding: 4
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
