pragma ComponentBehavior: Bound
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
        // The bar keeps a menu marked open when it closes under its hovered title by itself
        // (Escape, an entry chosen by key), and would take the next click on that title for a
        // close. Such a title remembers it, and has the bar close the menu first on that click.
        property bool leftOpen: false
        // Set from a trigger until the bar opens or closes the menu on it: the bar's own close
        // leaves it right.
        property bool triggering: false
        // Pressed by the pointer since its menu last closed: a menu opened otherwise (its
        // mnemonic, F10, the arrows) was opened by a key.
        property bool pointerPressed: false

        onPressed: pointerPressed = true

        onHighlightedChanged: {
            if (!highlighted)
                leftOpen = false
        }
        // Runs before the bar's own handling of the same trigger.
        onTriggered: {
            if (leftOpen) {
                leftOpen = false
                // The bar takes this for the close it missed, then opens on this one.
                triggered()
            }
            triggering = true
        }
        Connections {
            target: menuBarItem.menu
            function onAboutToShow() {
                menuBarItem.triggering = false
            }
            // Opened by a key: its title was not pressed, nor is it under the pointer (a title
            // opens by hovering while another menu is open).
            function onOpened() {
                const menu = menuBarItem.menu as CommandMenu
                if (menu !== null && !menuBarItem.pointerPressed && !menuBarItem.hovered)
                    menu.highlightFirst()
            }
            function onAboutToHide() {
                menuBarItem.leftOpen = !menuBarItem.triggering && menuBarItem.hovered
                    && menuBarItem.highlighted
                menuBarItem.triggering = false
                menuBarItem.pointerPressed = false
            }
        }
        leftPadding: Theme.spacingL
        rightPadding: Theme.spacingL
        topPadding: Theme.spacingXS
        bottomPadding: Theme.spacingXS
        font.family: Theme.textFamily
        font.pixelSize: Theme.bodySize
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
