import QtQuick
import QtQuick.Layouts
import Skeldrin

// The service gate's question, wherever the ending came from (a control, the launch, the
// banner): how many jobs run, waiting until they finish as the default, ending them now spelled
// out, and Cancel. Closing the window cancels.
Window {
    id: window
    objectName: "serviceQuestion"
    readonly property ServiceGate gate: App.serviceGate

    title: gate ? gate.title : ""
    width: 460
    height: Math.max(content.implicitHeight + 2 * Theme.spacing3XL, 160)
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    flags: Qt.Dialog
    color: Theme.background

    onVisibleChanged: if (visible) waitButton.forceActiveFocus()
    onClosing: if (gate && gate.asking) gate.cancel()

    Connections {
        target: window.gate
        function onChanged() {
            if (!window.gate.asking)
                window.close()
        }
    }

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: Theme.spacing3XL
        spacing: Theme.spacingL

        BodyText {
            text: window.gate ? window.gate.title : ""
            font.pixelSize: Theme.largeSize
            font.weight: Font.DemiBold
            Layout.fillWidth: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        BodyText {
            text: window.gate ? window.gate.message : ""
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
                text: qsTr("Cancel")
                controlSize: Kit.Small
                onClicked: window.gate.cancel()
            }
            SecondaryButton {
                objectName: "endNow"
                text: window.gate ? window.gate.nowTitle : ""
                controlSize: Kit.Small
                onClicked: window.gate.endNow()
            }
            PrimaryButton {
                id: waitButton
                objectName: "waitUntilIdle"
                text: window.gate ? window.gate.whenIdleTitle : ""
                controlSize: Kit.Small
                onClicked: window.gate.waitUntilIdle()
            }
        }
    }
}
