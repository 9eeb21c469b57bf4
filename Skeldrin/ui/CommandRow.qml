import QtQuick
import QtQuick.Layouts
import Skeldrin

// A shell command the user can select or copy.
Rectangle {
    id: row
    property string command
    property bool copied: false

    implicitWidth: layout.implicitWidth + 20
    implicitHeight: layout.implicitHeight + 14
    radius: Theme.radius
    color: Theme.cardFill
    border.width: 1
    border.color: Theme.border

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingXL
        anchors.rightMargin: Theme.spacingM
        anchors.topMargin: Theme.spacingS
        anchors.bottomMargin: Theme.spacingS
        spacing: Theme.spacingL
        TextInput {
            text: row.command
            readOnly: true
            selectByMouse: true
            clip: true
            Layout.fillWidth: true
            Layout.minimumWidth: 40
            font: Theme.font(Theme.smallSize, Font.Medium, true)
            color: Theme.foreground
            selectionColor: Theme.alpha(Theme.foreground, 0.2)
            selectedTextColor: Theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: row.command
        }
        Item { Layout.minimumWidth: 8; implicitWidth: 8 }
        SecondaryButton {
            text: row.copied ? qsTr("Copied") : qsTr("Copy")
            controlSize: Kit.Small
            onClicked: row.copied = Kit.copyText(row.command)
        }
    }
}
