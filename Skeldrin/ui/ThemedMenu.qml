import QtQuick
import QtQuick.Controls
import Skeldrin

// A menu in the app's look, for the menu bar, the tray panel and rows' menus alike: entries are
// ThemedMenuItem and ThemedMenuSeparator, added with append() so the menu is as wide as its
// longest title and shortcut.
Menu {
    id: menu
    property real minimumWidth: 200
    property real widest: 0

    function append(entry) {
        addItem(entry)
        widest = Math.max(widest, entry.implicitWidth)
    }

    padding: Theme.spacingXS
    background: Rectangle {
        implicitWidth: Math.max(menu.minimumWidth, menu.widest + menu.leftPadding + menu.rightPadding)
        color: Theme.surface
        border.width: 1
        border.color: Theme.border
        radius: 8
    }
}
