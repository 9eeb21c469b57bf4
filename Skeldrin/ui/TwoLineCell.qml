import QtQuick
import Skeldrin

// A main text with an optional quiet second line; the tooltip holds both.
Column {
    id: cell
    property var rowData
    property string columnId
    property string primary
    property var secondary: null
    property bool mono: false
    property int elideMode: Text.ElideRight

    spacing: 3
    width: parent ? parent.width : implicitWidth
    Text {
        width: parent.width
        text: cell.primary
        font.family: cell.mono ? Theme.monoFamily : Theme.textFamily
        font.pixelSize: cell.mono ? 12 : 13
        font.weight: Font.Medium
        color: Theme.foreground
        elide: cell.elideMode
        maximumLineCount: 1
        textFormat: Text.PlainText
    }
    Text {
        visible: cell.secondary !== null && cell.secondary !== undefined && cell.secondary !== ""
        width: parent.width
        text: visible ? cell.secondary : ""
        font.family: Theme.textFamily
        font.pixelSize: 11
        color: Theme.muted
        elide: cell.elideMode
        maximumLineCount: 1
        textFormat: Text.PlainText
    }
    readonly property string tooltip: secondary === null || secondary === undefined
                                      ? primary : primary + "\n" + secondary
    HoverHandler { id: hover }
    ToolTipText { text: cell.tooltip; shown: hover.hovered }
}
