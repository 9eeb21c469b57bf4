import QtQuick
import QtQuick.Layouts
import Skeldrin

// An eyebrow title with an optional accessory at the trailing edge, on one baseline.
RowLayout {
    id: header
    property string title
    default property alias accessory: accessorySlot.data

    spacing: 0
    Eyebrow {
        text: header.title
        Layout.alignment: Qt.AlignBaseline
        elide: Text.ElideRight
        Layout.fillWidth: false
        Layout.maximumWidth: header.width - accessorySlot.implicitWidth - 8
    }
    Item {
        Layout.fillWidth: true
        Layout.minimumWidth: 8
        implicitHeight: 1
    }
    Row {
        id: accessorySlot
        Layout.alignment: Qt.AlignBaseline
    }
}
