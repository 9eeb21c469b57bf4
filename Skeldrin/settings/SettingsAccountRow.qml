import QtQuick
import QtQuick.Layouts
import Skeldrin

// An account: its avatar (28 points), the name with the handle beside it and a caption under
// them, each one line, and an action (the child) at the trailing edge.
SettingsCell {
    id: row
    property string title
    property string handle
    property string caption
    property alias avatar: avatarSlot.data
    default property alias action: actionSlot.data

    RowLayout {
        spacing: Theme.spacingL
        Layout.fillWidth: true

        Item {
            id: avatarSlot
            implicitWidth: 28
            implicitHeight: 28
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 1  // no-token: the title and its caption set close
            Layout.fillWidth: true
            Layout.minimumWidth: 12
            RowLayout {
                spacing: Theme.spacingS
                Layout.fillWidth: true
                BodyText {
                    objectName: "title"
                    text: row.title
                    font.weight: Font.Medium
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    Accessible.ignored: true
                }
                MonoText {
                    visible: row.handle !== ""
                    text: row.handle
                    font.pixelSize: Theme.captionSize
                    color: Theme.muted
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Accessible.ignored: true
                }
            }
            CaptionText {
                visible: row.caption !== ""
                text: row.caption
                Layout.fillWidth: true
                Accessible.ignored: true
            }
        }
        Row {
            id: actionSlot
            spacing: Theme.spacingM
            Layout.alignment: Qt.AlignVCenter
        }
    }
    Accessible.role: Accessible.StaticText
    Accessible.name: row.title + (row.handle !== "" ? ", " + row.handle : "")
                     + (row.caption !== "" ? ", " + row.caption : "")
}
