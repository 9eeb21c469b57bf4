import QtQuick
import Skeldrin

// A status dot with its text, and an optional detail under the text.
Column {
    id: cell
    property var rowData
    property string columnId
    property color color: Theme.idle
    property string text
    property var detail: null

    spacing: 3
    width: parent ? parent.width : implicitWidth
    Row {
        spacing: 6
        width: parent.width
        StatusDot {
            size: 7
            color: cell.color
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            width: parent.width - 13
            text: cell.text
            font.family: Theme.textFamily
            font.pixelSize: 12
            font.weight: Font.Medium
            color: Theme.foreground
            elide: Text.ElideRight
            maximumLineCount: 1
            textFormat: Text.PlainText
        }
    }
    Text {
        visible: cell.detail !== null && cell.detail !== undefined
        x: 13
        width: parent.width - 13
        text: visible ? cell.detail : ""
        font.family: Theme.textFamily
        font.pixelSize: 11
        color: Theme.muted
        elide: Text.ElideRight
        maximumLineCount: 1
        textFormat: Text.PlainText
    }
}
