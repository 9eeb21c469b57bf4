import QtQuick
import Skeldrin

// A status dot with its text, and an optional detail under the text. A status too long for its
// column goes on to a second line rather than losing its end.
Column {
    id: cell
    property var rowData
    property string columnId
    property color color: Theme.idle
    property string text
    property var detail: null

    spacing: Theme.spacing2XS
    width: parent ? parent.width : implicitWidth
    // Read out as one text, the detail after a comma.
    Accessible.role: Accessible.StaticText
    Accessible.name: detail === null || detail === undefined ? text : text + ", " + detail
    Row {
        spacing: Theme.spacingS
        width: parent.width
        StatusDot {
            size: 7
            color: cell.color
            // Beside the first line.
            y: (label.height / Math.max(1, label.lineCount) - size) / 2
        }
        BodyText {
            id: label
            width: parent.width - 13
            text: cell.text
            font.pixelSize: Theme.smallSize
            font.weight: Font.Medium
            wrapMode: Text.Wrap
            maximumLineCount: 2
            Accessible.ignored: true
        }
    }
    CaptionText {
        visible: cell.detail !== null && cell.detail !== undefined
        x: 13
        width: parent.width - 13
        text: visible ? cell.detail : ""
        maximumLineCount: 1
        Accessible.ignored: true
    }
}
