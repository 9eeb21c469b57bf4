import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// The answer to Help › Check for Updates…, in the window whose menu asked: "You're up to date.",
// why the check failed, or the update it found; or, under another heading, why an item whose
// shortcut was pressed is off. OK closes it. Its text and button are named after the dialog.
Popup {
    id: dialog
    property string heading: qsTr("Check for Updates")
    property string message

    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, (parent ? parent.width : 420) - 40)
    padding: Theme.spacing3XL
    closePolicy: Popup.CloseOnEscape
    onOpened: ok.forceActiveFocus()

    background: Rectangle {
        color: Theme.surface
        border.width: 1
        border.color: Theme.border
        radius: Theme.cardRadius
    }
    Overlay.modal: Rectangle { color: Theme.alpha("black", 0.25) }

    // The button's id makes the content immediate, not deferred: opening focuses it.
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: Theme.spacingL
        BodyText {
            text: dialog.heading
            font.pixelSize: Theme.largeSize
            font.weight: Font.DemiBold
            Layout.fillWidth: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        BodyText {
            objectName: dialog.objectName + "Text"
            text: dialog.message
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            color: Theme.muted
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        RowLayout {
            spacing: Theme.spacingM
            Layout.topMargin: Theme.spacingS
            Item { Layout.fillWidth: true }
            PrimaryButton {
                id: ok
                objectName: dialog.objectName + "OK"
                text: qsTr("OK")
                controlSize: Kit.Small
                onClicked: dialog.close()
            }
        }
    }
}
