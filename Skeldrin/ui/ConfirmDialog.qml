import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// Asks before an action that cannot be undone: a title, a message, "Cancel" and the action's
// button, and an alternative action's button when it has a title. Whatever closes it tells the
// owner through `cancelled` unless an action was chosen.
Popup {
    id: dialog
    property string title
    property string message
    property string confirmText
    property string alternativeText
    // Return chooses the action instead of Cancel.
    property bool confirmIsDefault: false
    signal confirmed()
    signal alternativeChosen()
    signal cancelled()

    modal: true
    focus: true
    anchors.centerIn: Overlay.overlay
    width: Math.min(420, (parent ? parent.width : 420) - 40)
    padding: Theme.spacing3XL
    closePolicy: Popup.CloseOnEscape
    onClosed: if (!chose) dialog.cancelled()
    onOpened: { chose = false; (confirmIsDefault ? confirm : cancel).forceActiveFocus() }
    property bool chose: false

    background: Rectangle {
        color: Theme.surface
        border.width: 1
        border.color: Theme.border
        radius: Theme.cardRadius
    }
    Overlay.modal: Rectangle { color: Theme.alpha("black", 0.25) }

    // The cancel button's id makes the content immediate, not deferred: opening focuses it.
    contentItem: ColumnLayout { // qmllint disable deferred-property-id
        spacing: Theme.spacingL
        BodyText {
            text: dialog.title
            font.pixelSize: Theme.largeSize
            font.weight: Font.DemiBold
            Layout.fillWidth: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        BodyText {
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
            SecondaryButton {
                id: cancel
                text: qsTr("Cancel")
                controlSize: Kit.Small
                onClicked: dialog.close()
            }
            SecondaryButton {
                visible: dialog.alternativeText !== ""
                text: dialog.alternativeText
                controlSize: Kit.Small
                onClicked: {
                    dialog.chose = true
                    dialog.close()
                    dialog.alternativeChosen()
                }
            }
            PrimaryButton {
                id: confirm
                text: dialog.confirmText
                controlSize: Kit.Small
                onClicked: {
                    dialog.chose = true
                    dialog.close()
                    dialog.confirmed()
                }
            }
        }
    }
}
