pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Skeldrin

// Check-marked points, aligned to the leading edge; a long point wraps under its own text.
ColumnLayout {
    id: list
    property var points: []
    // The widest the list may grow; it is as wide as its longest point.
    property real maximumWidth: 540

    spacing: 8
    Repeater {
        model: list.points
        delegate: RowLayout {
            id: point
            required property string modelData
            spacing: 8
            SymbolIcon {
                symbol: "checkmark"
                size: 12
                color: Theme.foreground
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 3
            }
            BodyText {
                Layout.maximumWidth: list.maximumWidth - 20
                text: point.modelData
                font.pixelSize: 13
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
