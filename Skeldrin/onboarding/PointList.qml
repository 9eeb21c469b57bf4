import QtQuick
import QtQuick.Layouts
import Skeldrin

// Check-marked points, aligned to the leading edge; a long point wraps under its own text.
ColumnLayout {
    id: list
    property var points: []

    spacing: 8
    Repeater {
        model: list.points
        delegate: RowLayout {
            id: point
            required property string modelData
            spacing: 8
            Layout.fillWidth: true
            SymbolIcon {
                symbol: "checkmark"
                size: 12
                color: Theme.foreground
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 3
            }
            BodyText {
                Layout.fillWidth: true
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
