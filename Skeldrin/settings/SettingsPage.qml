import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// A settings tab's page: its sections one under another, scrolling when they are taller than the
// window.
ScrollView {
    id: page
    default property alias sections: column.data

    contentWidth: availableWidth
    contentHeight: column.implicitHeight + 2 * SettingsKit.pageMargin
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

    ColumnLayout {
        id: column
        x: SettingsKit.pageMargin
        y: SettingsKit.pageMargin
        width: page.availableWidth - 2 * SettingsKit.pageMargin
        spacing: SettingsKit.sectionSpacing
    }
}
