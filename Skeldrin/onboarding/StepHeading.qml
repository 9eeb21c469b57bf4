import QtQuick
import Skeldrin

// A step's heading: the symbol in a small tile, the title, and an optional line under it. A
// plain column: its height is that of its wrapped lines as drawn.
Column {
    id: heading
    property string symbol
    property string title
    property string text

    spacing: Theme.spacingXL
    Rectangle {
        objectName: "stepSymbol"
        anchors.horizontalCenter: parent.horizontalCenter
        width: 34
        height: 34
        radius: Theme.radius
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
        width: heading.width
        text: heading.title
        font.family: Theme.monoFamily
        font.pixelSize: Theme.compactTitleSize
        font.weight: Font.Bold
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    BodyText {
        width: heading.width
        visible: heading.text !== ""
        text: heading.text
        font.pixelSize: Theme.largeSize
        color: Theme.muted
        wrapMode: Text.Wrap
        elide: Text.ElideNone
        horizontalAlignment: Text.AlignHCenter
    }
}
