pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Skeldrin

// The last onboarding screen: the runs-on line to copy, a test workflow to add on GitHub for the
// chosen repositories, and the first job's progress as the fleet reports it. While another
// daemon answers in place of the app's own service, only what to do about it.
OnboardingScaffold {
    id: step
    objectName: "doneStep"
    screen: 3
    primary: step.model.primary

    readonly property DoneStepModel model: DoneStepModel {
        services: App.services
        github: App.github
        service: App.service
    }

    ColumnLayout {
        id: column
        width: parent ? parent.width : 0
        spacing: Theme.spacing3XL

        StepHeading {
            Layout.fillWidth: true
            symbol: step.model.otherDaemon ? "exclamationmark.triangle" : "checkmark.circle"
            title: step.model.title
            text: step.model.text
        }

        // The runs-on card.
        Rectangle {
            visible: !step.model.otherDaemon
            Layout.fillWidth: true
            implicitHeight: card.implicitHeight + 2 * Theme.spacingM
            radius: Theme.radius
            color: Theme.cardFill
            border.width: 1
            border.color: Theme.border
            RowLayout {
                id: card
                anchors.fill: parent
                anchors.leftMargin: Theme.spacingXL
                anchors.rightMargin: Theme.spacingM
                anchors.topMargin: Theme.spacingM
                anchors.bottomMargin: Theme.spacingM
                spacing: Theme.spacingL
                SelectableLine {
                    text: step.model.runsOn
                    font.family: Theme.monoFamily
                    font.pixelSize: Theme.bodySize
                    font.weight: Font.DemiBold
                }
                Item { Layout.fillWidth: true; Layout.minimumWidth: Theme.spacingM }
                SecondaryButton {
                    objectName: "copyRunsOn"
                    text: step.model.copyTitle
                    controlSize: Kit.Small
                    onClicked: step.model.copy()
                }
            }
        }

        // The test-workflow offer.
        SecondaryButton {
            id: single
            objectName: "addWorkflow"
            visible: step.model.offer === DoneStepModel.Single && !step.model.otherDaemon
            text: qsTr("Add test workflow on GitHub")
            onClicked: step.model.addWorkflow(0)
            Layout.alignment: Qt.AlignHCenter
            ToolTipText { text: step.model.singleToolTip; shown: single.hovered }
            Accessible.description: step.model.singleToolTip
        }
        Rectangle {
            visible: (step.model.offer === DoneStepModel.List || step.model.offer === DoneStepModel.Scroll)
                     && !step.model.otherDaemon
            Layout.fillWidth: true
            implicitHeight: list.implicitHeight + Theme.spacingS
            radius: Theme.radius
            color: Theme.surface
            border.width: 1
            border.color: Theme.border
            ColumnLayout {
                id: list
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                spacing: 0
                CaptionText {
                    text: qsTr("Add the test workflow to:")
                    font.pixelSize: Theme.smallSize
                    Layout.leftMargin: Theme.spacingXL
                    Layout.rightMargin: Theme.spacingXL
                    Layout.topMargin: Theme.spacingM
                    Layout.bottomMargin: Theme.spacingXS
                }
                ListView {
                    id: rows
                    objectName: "workflowRows"
                    Layout.fillWidth: true
                    Layout.preferredHeight: step.model.offer === DoneStepModel.Scroll ? 132 : contentHeight
                    interactive: step.model.offer === DoneStepModel.Scroll
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: step.model.repos
                    ScrollBar.vertical: ScrollBar {
                        policy: step.model.offer === DoneStepModel.Scroll ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                    }
                    delegate: Item {
                        id: row
                        required property int index
                        required property string fullName
                        required property string toolTip
                        width: rows.width
                        implicitHeight: rowLayout.implicitHeight + 2 * Theme.spacingXS
                        RowLayout {
                            id: rowLayout
                            anchors.fill: parent
                            anchors.leftMargin: Theme.spacingXL
                            anchors.rightMargin: Theme.spacingXL
                            anchors.topMargin: Theme.spacingXS
                            anchors.bottomMargin: Theme.spacingXS
                            spacing: Theme.spacingM
                            MonoText {
                                text: row.fullName
                                font.pixelSize: Theme.smallSize
                                elide: Text.ElideMiddle
                                Layout.fillWidth: true
                                Layout.minimumWidth: 40
                            }
                            Item { Layout.minimumWidth: Theme.spacingM; implicitWidth: Theme.spacingM }
                            SecondaryButton {
                                id: add
                                text: qsTr("Add test workflow")
                                controlSize: Kit.Small
                                onClicked: step.model.addWorkflow(row.index)
                                ToolTipText { text: row.toolTip; shown: add.hovered }
                                Accessible.description: row.toolTip
                            }
                        }
                    }
                }
            }
        }

        // The status line, as wide as its content and centred: a layout in a column fills its
        // width by default, and the spare width went between the mark and the text.
        RowLayout {
            objectName: "doneStatusRow"
            visible: !step.model.otherDaemon
            spacing: Theme.spacingM
            Layout.fillWidth: false
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            Accessible.role: Accessible.StaticText
            Accessible.name: step.model.statusText
            // One box for the mark or the spinner: a layout whose item is shown or hidden after it
            // was laid out kept the hidden one's width.
            Item {
                implicitWidth: 13
                implicitHeight: 13
                SymbolIcon {
                    anchors.centerIn: parent
                    visible: step.model.hasFirstJob
                    symbol: "checkmark.circle.fill"
                    color: Theme.idle
                    size: 13
                }
                ActivitySpinner {
                    anchors.centerIn: parent
                    visible: !step.model.hasFirstJob
                    size: 12
                }
            }
            BodyText {
                objectName: "doneStatus"
                text: step.model.statusText
                elide: Text.ElideMiddle
                Layout.fillWidth: true
                Accessible.ignored: true
            }
        }
    }
}
