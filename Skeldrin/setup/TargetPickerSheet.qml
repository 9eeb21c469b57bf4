import QtQuick
import QtQuick.Layouts
import Skeldrin

// The sheet "Repositories": the targets the background service serves, checked in the picker or
// typed by hand. A modal window of its own, so its keys never meet another window's shortcuts.
// Done (or Return where neither field takes it) writes the targets back; Cancel, Escape and
// closing the window change nothing. Each showing starts again from the configured targets.
Window {
    id: window
    objectName: "target-picker"
    title: sheet.title
    modality: Qt.ApplicationModal
    flags: Qt.Dialog
    width: 520
    // The limits follow the content, not the window's height: held to its old limits by the
    // window manager, the window would keep them as it grew, and cut off the buttons.
    height: content.implicitHeight + 2 * content.y
    minimumWidth: 520
    maximumWidth: 520
    minimumHeight: content.implicitHeight + 2 * content.y
    maximumHeight: content.implicitHeight + 2 * content.y
    color: Theme.background

    TargetPickerSheetModel {
        id: sheet
        service: App.service
        github: App.github
        onDismissed: window.close()
    }

    onVisibleChanged: {
        if (!visible) return
        sheet.present()
        picker.searchField.forceActiveFocus()
    }

    function returnPressed(event: KeyEvent) {
        event.accepted = true
        // The hand-entry field has added its text already.
        if (manualField.input.activeFocus) return
        if (sheet.canFinish) sheet.finish()
    }

    Item {
        anchors.fill: parent
        Keys.onReturnPressed: event => window.returnPressed(event)
        Keys.onEnterPressed: event => window.returnPressed(event)

        ColumnLayout {
            id: content
            x: 20
            y: 20
            width: parent.width - 2 * x
            spacing: Theme.spacing2XL

            BodyText {
                text: sheet.title
                font.family: Theme.monoFamily
                font.pixelSize: Theme.headlineSize
                font.weight: Font.Bold
                Accessible.role: Accessible.Heading
            }
            CaptionText {
                text: sheet.subtitle
                font.pixelSize: Theme.smallSize
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                Layout.fillWidth: true
            }
            RepoPicker {
                id: picker
                model: sheet.picker
                listHeight: 200
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: Theme.spacingM
                Layout.fillWidth: true
                ThemedTextField {
                    id: manualField
                    objectName: "manualTarget"
                    mono: true
                    prompt: sheet.manualPrompt
                    text: sheet.manual
                    Layout.fillWidth: true
                    input.Accessible.name: sheet.manualPrompt
                    onAccepted: sheet.addManual()
                    Connections {
                        target: manualField.input
                        function onTextEdited() { sheet.manual = manualField.text }
                    }
                }
                SecondaryButton {
                    objectName: "addTarget"
                    text: qsTr("Add")
                    enabled: sheet.canAdd
                    onClicked: sheet.addManual()
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                SecondaryButton {
                    text: qsTr("Cancel")
                    onClicked: sheet.cancel()
                }
                PrimaryButton {
                    objectName: "done"
                    text: qsTr("Done")
                    enabled: sheet.canFinish
                    onClicked: sheet.finish()
                }
            }
        }
    }

    Shortcut {
        sequence: "Escape"
        onActivated: sheet.cancel()
    }
    // Done from anywhere in the sheet, as the picker's key hint says.
    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        onActivated: {
            if (sheet.canFinish) sheet.finish()
        }
    }
}
