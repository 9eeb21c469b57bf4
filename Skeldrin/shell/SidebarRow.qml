import QtQuick
import QtQuick.Layouts
import Skeldrin

// One page in the sidebar: its symbol, title and count, with its shortcut in the tooltip.
Item {
    id: row
    required property int index
    required property string title
    required property string symbol
    required property int badge
    required property string tooltip
    property bool selected: false
    // The keyboard's ring around the row.
    property bool focusShown: false
    signal chosen()

    implicitHeight: 30

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingL
        anchors.rightMargin: Theme.spacingL
        radius: 6
        color: Qt.rgba(Theme.foreground.r, Theme.foreground.g, Theme.foreground.b,
                       row.selected ? 0.08 : (pointer.containsMouse ? 0.04 : 0))
        FocusRing {
            anchors.margins: -1  // no-token: a hairline outside the row
            shown: row.focusShown
            controlRadius: 4
        }
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spacing4XL
        anchors.rightMargin: Theme.spacing4XL
        spacing: Theme.spacingM

        SymbolIcon {
            symbol: row.symbol
            size: 15
            color: row.selected ? Theme.foreground : Theme.muted
            Layout.alignment: Qt.AlignVCenter
        }
        BodyText {
            text: row.title
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            font.weight: row.selected ? Font.Medium : Font.Normal
        }
        MonoText {
            objectName: "badge"
            visible: row.badge > 0
            text: row.badge
            Layout.alignment: Qt.AlignVCenter
            font.pixelSize: Theme.captionSize
            color: Theme.muted
        }
    }
    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.chosen()
    }
    ToolTipText {
        shown: pointer.containsMouse
        text: row.tooltip
    }

    Accessible.role: Accessible.ListItem
    Accessible.name: row.badge > 0 ? row.title + ", " + row.badge : row.title
    Accessible.selected: row.selected
    Accessible.onPressAction: row.chosen()
}
