import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// A settings tab's page: its sections one under another, scrolling when they are taller than the
// window. The control the keyboard reaches is scrolled into sight.
ScrollView {
    id: page
    default property alias sections: column.data

    contentWidth: availableWidth
    contentHeight: column.implicitHeight + 2 * SettingsKit.pageMargin
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    // Moves the page just enough to show the item whole, with the page's margin around it.
    function reveal(item: Item) {
        let inside = false
        for (let at = item; at !== null && !inside; at = at.parent)
            inside = at === column
        const flick = page.contentItem as Flickable
        if (!inside || flick === null)
            return
        const top = item.mapToItem(column, 0, 0).y + column.y - SettingsKit.pageMargin
        const bottom = top + item.height + 2 * SettingsKit.pageMargin
        const most = Math.max(0, page.contentHeight - flick.height)
        if (top < flick.contentY)
            flick.contentY = Math.max(0, top)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(most, bottom - flick.height)
    }

    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() {
            const item = page.Window.activeFocusItem
            if (item !== null)
                page.reveal(item)
        }
    }

    ColumnLayout {
        id: column
        x: SettingsKit.pageMargin
        y: SettingsKit.pageMargin
        width: page.availableWidth - 2 * SettingsKit.pageMargin
        spacing: SettingsKit.sectionSpacing
    }
}
