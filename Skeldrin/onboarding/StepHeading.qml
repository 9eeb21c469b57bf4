import QtQuick
import QtQuick.Layouts
import Skeldrin

// A step's heading: the symbol in a small tile, the title, and an optional line under it.
ColumnLayout {
    id: heading
    property string symbol
    property string title
    property string text

    spacing: 12
    Rectangle {
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: 34
        implicitHeight: 34
        radius: 8
        color: Theme.surface
        border.width: 1
        border.color: Theme.border
        Accessible.ignored: true
        SymbolIcon {
            anchors.centerIn: parent
            symbol: heading.symbol
            size: 17
            color: Theme.foreground
        }
    }
    BodyText {
        Layout.fillWidth: true
        text: heading.title
        font.family: Theme.monoFamily
        font.pixelSize: 26
        font.weight: Font.Bold
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    BodyText {
        Layout.fillWidth: true
        visible: heading.text !== ""
        text: heading.text
        font.pixelSize: 14
        color: Theme.muted
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        horizontalAlignment: Text.AlignHCenter
    }
}
