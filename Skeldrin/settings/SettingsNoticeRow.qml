import QtQuick
import QtQuick.Layouts
import Skeldrin

// An outcome or a state in place: the symbol of its kind, the text (it wraps and can be selected
// and copied), and an optional action (the child) at the trailing edge.
SettingsCell {
    id: row
    property string text
    property int kind: SettingsKit.Info
    default property alias action: actionSlot.data

    RowLayout {
        spacing: Theme.spacingXL
        Layout.fillWidth: true

        InlineMessage {
            objectName: "message"
            text: row.text
            symbol: SettingsKit.noticeSymbol(row.kind)
            tone: SettingsKit.noticeTone(row.kind)
            fontSize: Theme.bodySize
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
        }
        Row {
            id: actionSlot
            spacing: Theme.spacingM
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
