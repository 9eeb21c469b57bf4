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

    spacing: Theme.spacing2XS
    width: parent ? parent.width : implicitWidth
    // Read out as one text, the second line after a comma.
    Accessible.role: Accessible.StaticText
    Accessible.name: secondary === null || secondary === undefined || secondary === ""
                     ? primary : primary + ", " + secondary
    BodyText {
        width: parent.width
        text: cell.primary
        font.family: cell.mono ? Theme.monoFamily : Theme.textFamily
        font.pixelSize: cell.mono ? Theme.smallSize : Theme.bodySize
        font.weight: Font.Medium
        elide: cell.elideMode
        maximumLineCount: 1
        Accessible.ignored: true
    }
    CaptionText {
        visible: cell.secondary !== null && cell.secondary !== undefined && cell.secondary !== ""
        width: parent.width
        text: visible ? cell.secondary : ""
        elide: cell.elideMode
        maximumLineCount: 1
        Accessible.ignored: true
    }
    readonly property string tooltip: secondary === null || secondary === undefined
                                      ? primary : primary + "\n" + secondary
    HoverHandler { id: hover }
    ToolTipText { text: cell.tooltip; shown: hover.hovered }
}
