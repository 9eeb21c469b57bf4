import QtQuick
import Skeldrin

// One quiet monospaced line (figures of equal width).
MonoText {
    property var rowData
    property string columnId
    width: parent ? Math.min(implicitWidth, parent.width) : implicitWidth
    color: Theme.muted
    maximumLineCount: 1
}
