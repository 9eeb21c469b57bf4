import QtQuick
import QtQuick.Layouts
import Skeldrin

// A labelled setting: the label (and a detail under it) at the leading edge, its control (the
// child) at the trailing edge. A long detail wraps and the row grows; the control keeps its width.
SettingsCell {
    id: row
    property string label
    property string detail
    default property alias control: controlSlot.data

    RowLayout {
        spacing: Theme.spacingXL
        Layout.fillWidth: true

        ColumnLayout {
            spacing: Theme.spacing2XS
            Layout.fillWidth: true
            Layout.minimumWidth: 12
            BodyText {
                objectName: "label"
                text: row.label
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            CaptionText {
                objectName: "detail"
                visible: row.detail !== ""
                text: row.detail
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                Layout.fillWidth: true
            }
        }
        Row {
            id: controlSlot
            spacing: Theme.spacingM
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
