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
    signal chosen()

    implicitHeight: 30

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        radius: 6
        color: Qt.rgba(Theme.foreground.r, Theme.foreground.g, Theme.foreground.b,
                       row.selected ? 0.08 : (pointer.containsMouse ? 0.04 : 0))
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 9

        SymbolIcon {
            symbol: row.symbol
            size: 15
            color: row.selected ? Theme.foreground : Theme.muted
            Layout.alignment: Qt.AlignVCenter
        }
        Text {
            text: row.title
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            font.family: Theme.textFamily
            font.pixelSize: 13
            font.weight: row.selected ? Font.Medium : Font.Normal
            color: Theme.foreground
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        Text {
            objectName: "badge"
            visible: row.badge > 0
            text: row.badge
            Layout.alignment: Qt.AlignVCenter
            font.family: Theme.monoFamily
            font.pixelSize: 11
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
