pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Skeldrin

// Why starting runners failed, and below it the buttons of the way out that fits. While it is
// shown over an error that waits for the user's approval, its model waits for that approval
// and asks for the retry itself.
ColumnLayout {
    id: view
    required property StartRunnersErrorModel model

    spacing: Theme.spacingL

    Binding {
        target: view.model
        property: "shown"
        value: view.visible && view.Window.window !== null && view.Window.window.visible
    }
    Component.onDestruction: view.model.shown = false

    InlineMessage {
        text: view.model.message
        kind: Kit.Error
        // Centred while it fits on one line, wrapped at the view's width beyond.
        Layout.fillWidth: true
        Layout.maximumWidth: implicitWidth
        Layout.alignment: Qt.AlignHCenter
    }
    RowLayout {
        spacing: Theme.spacingM
        Layout.alignment: Qt.AlignHCenter
        Repeater {
            model: view.model.buttons
            delegate: Item {
                id: slot
                required property string action
                required property string title
                required property string toolTip
                required property bool primary
                readonly property Item button: primary ? primaryButton : secondaryButton
                implicitWidth: button.implicitWidth
                implicitHeight: button.implicitHeight
                Layout.alignment: Qt.AlignVCenter

                PrimaryButton {
                    id: primaryButton
                    objectName: slot.primary ? slot.action : ""
                    visible: slot.primary
                    anchors.fill: parent
                    text: slot.title
                    onClicked: view.model.trigger(slot.action)
                    ToolTipText { text: slot.toolTip; shown: primaryButton.hovered }
                    Accessible.description: slot.toolTip
                }
                SecondaryButton {
                    id: secondaryButton
                    objectName: slot.primary ? "" : slot.action
                    visible: !slot.primary
                    anchors.fill: parent
                    text: slot.title
                    onClicked: view.model.trigger(slot.action)
                    ToolTipText { text: slot.toolTip; shown: secondaryButton.hovered }
                    Accessible.description: slot.toolTip
                }
            }
        }
    }
}
