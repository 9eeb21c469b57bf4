import QtQuick
import Skeldrin

// One quiet monospaced line (figures of equal width).
Text {
    property var rowData
    property string columnId
    width: parent ? Math.min(implicitWidth, parent.width) : implicitWidth
    font.family: Theme.monoFamily
    font.pixelSize: 12
    color: Theme.muted
    elide: Text.ElideRight
    maximumLineCount: 1
    textFormat: Text.PlainText
}
