import QtQuick
import QtQuick.Layouts
import Skeldrin

// A titled card of cells, with an optional footer text and buttons under it at the trailing
// edge. Its children are the cells (SettingsRow, SettingsNoticeRow, SettingsAccountRow or a bare
// SettingsCell); `actions` takes the buttons.
ColumnLayout {
    id: section
    property string title
    property string footer
    default property alias content: cells.data
    property alias actions: actionRow.data
    readonly property bool hasActions: actionRow.visibleChildren.length > 0

    Layout.fillWidth: true
    spacing: Theme.spacingS

    SectionHeader {
        objectName: "sectionHeader"
        visible: section.title !== ""
        title: section.title
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spacing2XS
    }
    Rectangle {
        objectName: "card"
        Layout.fillWidth: true
        implicitHeight: cells.implicitHeight
        radius: SettingsKit.radius
        color: Theme.surface

        ColumnLayout {
            id: cells
            width: parent.width
            spacing: 0
        }
        // Drawn over the cells, so the first cell's divider lies under it.
        Rectangle {
            anchors.fill: parent
            radius: SettingsKit.radius
            color: "transparent"
            border.width: 1
            border.color: Theme.border
            Accessible.ignored: true
        }
    }
    RowLayout {
        objectName: "footerRow"
        visible: section.footer !== "" || section.hasActions
        spacing: Theme.spacingXL
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spacing2XS
        Layout.rightMargin: Theme.spacing2XS
        Layout.topMargin: Theme.spacing2XS

        CaptionText {
            objectName: "footerText"
            visible: section.footer !== ""
            text: section.footer
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: section.hasActions ? Theme.spacing2XS : 0
        }
        // Pushes the buttons to the trailing edge when there is no footer text.
        Item {
            visible: section.footer === ""
            Layout.fillWidth: true
            implicitHeight: 1
        }
        Row {
            id: actionRow
            spacing: Theme.spacingM
            Layout.alignment: Qt.AlignTop
        }
    }
}
