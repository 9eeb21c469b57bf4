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

    spacing: Theme.spacingM
    Repeater {
        model: list.points
        delegate: RowLayout {
            id: point
            required property string modelData
            spacing: Theme.spacingM
            SymbolIcon {
                symbol: "checkmark"
                size: 12
                color: Theme.foreground
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 3  // no-token: sets the mark on the text's first line
            }
            BodyText {
                Layout.maximumWidth: list.maximumWidth - 12 - Theme.spacingM
                text: point.modelData
                font.pixelSize: Theme.bodySize
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
