import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// The bug report form: the title and description, the diagnostics switch with a preview of
// exactly what would be sent, and Submit with the outcome above it. A build without a support
// server offers the diagnostics file to attach by hand instead.
Rectangle {
    id: view
    property BugReportModel report: App.bugReport
    property FleetModel fleet: App.fleet
    readonly property DiagnosticsExportModel exporter: diagnosticsExport
    readonly property real labelWidth: 84

    // Where typing goes as the window opens.
    function focusTitle() {
        titleField.input.forceActiveFocus()
    }

    implicitWidth: 540
    implicitHeight: column.implicitHeight + 2 * Theme.spacing4XL
    color: Theme.background

    // Each time the window shows, what it previews and sends is collected afresh.
    readonly property bool windowShown: Window.visibility !== Window.Hidden
    onWindowShownChanged: if (windowShown && report) report.refresh()
    Component.onCompleted: if (windowShown && report) report.refresh()

    DiagnosticsExportModel {
        id: diagnosticsExport
        objectName: "diagnosticsExport"
        fleet: view.fleet
        github: App.github
    }

    ColumnLayout {
        id: column
        x: Theme.spacing4XL
        y: Theme.spacing4XL
        width: parent.width - 2 * Theme.spacing4XL
        spacing: Theme.spacingM

        SectionHeader {
            title: qsTr("Report a bug")
            Layout.fillWidth: true
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: reportSection.implicitHeight + 2 * Theme.spacingXL
            radius: Theme.cardRadius
            color: Theme.cardFill
            border.width: 1
            border.color: Theme.border

            ColumnLayout {
                id: reportSection
                x: Theme.spacingXL
                y: Theme.spacingXL
                width: parent.width - 2 * Theme.spacingXL
                spacing: Theme.spacingL

                RowLayout {
                    spacing: Theme.spacingM
                    Layout.fillWidth: true
                    BodyText {
                        text: qsTr("Title")
                        Layout.preferredWidth: view.labelWidth
                        Accessible.ignored: true
                    }
                    ThemedTextField {
                        id: titleField
                        objectName: "titleField"
                        prompt: qsTr("Short summary of the problem")
                        text: view.report ? view.report.title : ""
                        onTextChanged: if (view.report) view.report.title = text
                        Layout.fillWidth: true
                        input.Accessible.name: qsTr("Title")
                    }
                }
                ColumnLayout {
                    spacing: Theme.spacingXS
                    Layout.fillWidth: true
                    BodyText {
                        text: qsTr("Description")
                        font.pixelSize: Theme.smallSize
                        Accessible.ignored: true
                    }
                    ThemedTextArea {
                        id: descriptionEditor
                        objectName: "descriptionEditor"
                        text: view.report ? view.report.details : ""
                        onTextChanged: if (view.report) view.report.details = text
                        Layout.fillWidth: true
                        Layout.preferredHeight: 140
                        input.Accessible.name: qsTr("Description")
                    }
                }
            }
        }
        CaptionText {
            text: qsTr("What happened, what you expected, and steps to reproduce.")
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacingXS
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingM
            implicitHeight: diagnosticsSection.implicitHeight + 2 * Theme.spacingXL
            radius: Theme.cardRadius
            color: Theme.cardFill
            border.width: 1
            border.color: Theme.border

            ColumnLayout {
                id: diagnosticsSection
                x: Theme.spacingXL
                y: Theme.spacingXL
                width: parent.width - 2 * Theme.spacingXL
                spacing: Theme.spacingM

                ThemedSwitch {
                    id: diagnosticsSwitch
                    objectName: "diagnosticsSwitch"
                    text: qsTr("Include diagnostics")
                    checked: view.report ? view.report.includeDiagnostics : false
                    onToggled: if (view.report) view.report.includeDiagnostics = checked
                    Layout.fillWidth: true
                }
                CaptionText {
                    objectName: "diagnosticsCaption"
                    text: diagnosticsSwitch.checked
                          ? qsTr("Adds fleet counts, slot states, versions and error messages. Repository, branch, runner and host names are removed.")
                          : qsTr("Only your title, description, and the app and OS versions are sent.")
                    wrapMode: Text.Wrap
                    elide: Text.ElideNone
                    Layout.fillWidth: true
                }
                DisclosureButton {
                    id: previewToggle
                    objectName: "previewToggle"
                    text: qsTr("Preview what will be sent")
                    Layout.topMargin: Theme.spacingXS
                }
                Rectangle {
                    objectName: "previewArea"
                    visible: previewToggle.checked
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.max(80, Math.min(220, previewText.implicitHeight + 2))
                    radius: 6
                    color: Theme.background
                    border.width: 1
                    border.color: Theme.border

                    Flickable {
                        id: previewFlick
                        anchors.fill: parent
                        anchors.margins: 1  // no-token: inside the border's hairline
                        clip: true
                        contentWidth: width
                        contentHeight: previewText.implicitHeight
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar {
                            policy: previewFlick.contentHeight > previewFlick.height
                                    ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                        }

                        TextEdit {
                            id: previewText
                            objectName: "previewText"
                            width: previewFlick.width
                            padding: Theme.spacingM
                            text: view.report ? view.report.previewText : ""
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.Wrap
                            font: Theme.font(Theme.captionSize, Font.Normal, true)
                            color: Theme.foreground
                            selectionColor: Theme.alpha(Theme.foreground, 0.2)
                            selectedTextColor: Theme.foreground
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
            }
        }

        ColumnLayout {
            spacing: Theme.spacingM
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacingM

            InlineMessage {
                objectName: "errorNotice"
                visible: view.report !== null && view.report.error !== ""
                kind: Kit.Error
                text: view.report ? view.report.error : ""
                Layout.fillWidth: true
            }
            ColumnLayout {
                objectName: "filedNotice"
                visible: view.report !== null && String(view.report.issueURL) !== ""
                spacing: Theme.spacingXS
                Layout.fillWidth: true
                InlineMessage {
                    kind: Kit.Success
                    text: qsTr("Thanks! Your report was filed.")
                    Layout.fillWidth: true
                }
                LinkButton {
                    objectName: "issueLink"
                    text: view.report ? String(view.report.issueURL) : ""
                    font.pixelSize: Theme.smallSize
                    Layout.leftMargin: Theme.spacing4XL
                    Layout.maximumWidth: parent.width - 20
                    onClicked: Qt.openUrlExternally(view.report.issueURL)
                }
            }
            InlineMessage {
                objectName: "exportMessage"
                visible: diagnosticsExport.message !== ""
                kind: diagnosticsExport.failed ? Kit.Error : Kit.Success
                text: diagnosticsExport.message
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: Theme.spacingM
                Layout.fillWidth: true
                SecondaryButton {
                    objectName: "exportButton"
                    visible: view.report !== null && !view.report.hasSupportServer
                    enabled: !diagnosticsExport.exporting
                    text: qsTr("Export Diagnostics…")
                    onClicked: diagnosticsExport.exportDiagnostics()
                }
                ActivitySpinner {
                    visible: diagnosticsExport.exporting
                    size: 14
                }
                Item { Layout.fillWidth: true }
                ActivitySpinner {
                    objectName: "submitSpinner"
                    visible: view.report !== null && view.report.submitting
                    size: 14
                }
                PrimaryButton {
                    id: submitButton
                    objectName: "submitButton"
                    text: qsTr("Submit")
                    enabled: view.report !== null && view.report.canSubmit
                    onClicked: view.report.submit()
                }
            }
        }
    }

    // Return submits, except in the description, where it starts a new line.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: submitButton.enabled && !descriptionEditor.focused
        onActivated: view.report.submit()
    }
}
