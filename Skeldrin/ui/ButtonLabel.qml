import QtQuick
import Skeldrin

// A button's label: an optional symbol before the text, centred.
Item {
    id: label
    property string text
    property string symbol
    property font font
    property color color

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    Row {
        id: row
        anchors.centerIn: parent
        spacing: label.symbol !== "" && label.text !== "" ? Theme.spacingS : 0
        SymbolIcon {
            visible: label.symbol !== ""
            symbol: label.symbol
            color: label.color
            size: label.font.pixelSize + 2
            width: visible ? size : 0
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: label.text
            font: label.font
            color: label.color
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
