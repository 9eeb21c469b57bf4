pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Skeldrin

// The card "GitHub" of the Fleet tab: the account rows it is given (without them, where the
// token comes from), the targets with their problems, the runner count, the labels, and the one
// button that writes the daemon's configuration and (re)starts the service. Every value it edits
// lives in the service setup model; the targets are chosen in the "target-picker" window.
SettingsSection {
    id: section
    // Rows shown first in the card; the Fleet tab gives the account rows.
    property alias account: accountSlot.data
    // Whether the card is on screen: it fills and measures when it comes.
    property bool shown: true
    readonly property GitHubConnectionSectionModel model: card

    objectName: "githubSection"
    title: qsTr("GitHub")
    footer: card.footer
    onShownChanged: if (shown) card.appear()
    Component.onCompleted: if (shown) card.appear()

    GitHubConnectionSectionModel {
        id: card
        model: App.service
        fleet: App.fleet
        setup: App.setup
        github: App.github
        restart: App.updates ? App.updates.serviceRestart : null
        hasAccountRows: accountSlot.children.length > 0
    }


    ColumnLayout {
        id: accountSlot
        visible: children.length > 0
        spacing: 0
        Layout.fillWidth: true
    }

    SettingsRow {
        visible: card.showsTokenChoice
        label: qsTr("Account")
        detail: card.tokenHelp
        Rectangle {
            id: track
            objectName: "tokenModes"
            implicitWidth: segments.implicitWidth + 4
            implicitHeight: segments.implicitHeight + 4
            radius: 7
            color: Theme.subtleFill
            border.width: 1
            border.color: Theme.border
            activeFocusOnTab: true
            Keys.onLeftPressed: card.stepTokenMode(-1)
            Keys.onRightPressed: card.stepTokenMode(1)
            Accessible.role: Accessible.PageTabList
            Accessible.name: qsTr("GitHub token")
            Accessible.focusable: true

            Row {
                id: segments
                anchors.centerIn: parent
                Repeater {
                    model: card.tokenModes
                    delegate: Rectangle {
                        id: segment
                        required property string mode
                        required property string title
                        readonly property bool selected: App.service !== null
                                                         && App.service.tokenMode === mode
                        implicitWidth: segmentLabel.implicitWidth + 24
                        implicitHeight: segmentLabel.implicitHeight + 10
                        radius: 5
                        color: selected ? Theme.surface : "transparent"
                        border.width: selected ? 1 : 0
                        border.color: Theme.border
                        BodyText {
                            id: segmentLabel
                            anchors.centerIn: parent
                            text: segment.title
                            font.pixelSize: Theme.smallSize
                            font.weight: segment.selected ? Font.Medium : Font.Normal
                            color: segment.selected ? Theme.foreground : Theme.muted
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: App.service.tokenMode = segment.mode
                        }
                        Accessible.role: Accessible.PageTab
                        Accessible.name: title
                        Accessible.checkable: true
                        Accessible.checked: selected
                        Accessible.onPressAction: App.service.tokenMode = segment.mode
                    }
                }
            }
            FocusRing {
                shown: track.activeFocus
                controlRadius: 7
            }
        }
    }
    SettingsRow {
        visible: card.showsPastedToken
        label: qsTr("Token")
        ThemedTextField {
            id: tokenField
            objectName: "pastedToken"
            secure: true
            prompt: qsTr("ghp_… or github_pat_…")
            text: App.service ? App.service.pastedToken : ""
            width: 250
            input.Accessible.name: qsTr("Token")
            Connections {
                target: tokenField.input
                function onTextEdited() { App.service.pastedToken = tokenField.text }
            }
        }
    }

    SettingsRow {
        label: qsTr("Repositories")
        detail: qsTr("Runners are shared across all of them.")
        BodyText {
            objectName: "targetsSummary"
            text: card.targetsSummary
            font.family: Theme.monoFamily
            font.pixelSize: Theme.smallSize
            color: card.hasTargets ? Theme.foreground : Theme.muted
            horizontalAlignment: Text.AlignRight
            width: Math.min(implicitWidth, 230)
            anchors.verticalCenter: parent.verticalCenter
            HoverHandler { id: summaryHover }
            ToolTipText {
                text: card.targetsTooltip
                shown: summaryHover.hovered
            }
        }
        SecondaryButton {
            id: editButton
            objectName: "editTargets"
            text: qsTr("Edit…")
            controlSize: Kit.Small
            anchors.verticalCenter: parent.verticalCenter
            onClicked: App.windows.open("target-picker", editButton)
            ToolTipText {
                text: qsTr("Choose the repositories and organizations this computer runs jobs for")
                shown: editButton.hovered
            }
            Accessible.description: qsTr("Choose the repositories and organizations this computer runs jobs for")
        }
    }
    Repeater {
        model: card.problems
        delegate: SettingsNoticeRow {
            required text
            kind: SettingsKit.Error
        }
    }
    SettingsRow {
        label: qsTr("Runners")
        detail: card.capacityLine
        RunnerCountPicker {
            objectName: "runnerCount"
            capacity: card.capacity
            selection: card.size
            onChosen: count => card.chooseSize(count)
        }
    }
    SettingsRow {
        label: qsTr("Labels")
        detail: qsTr("Optional, comma-separated, for runs-on.")
        ThemedTextField {
            id: labelsField
            objectName: "labels"
            prompt: qsTr("e.g. gpu, arm64")
            text: App.service ? App.service.labels : ""
            width: 250
            input.Accessible.name: qsTr("Labels")
            Connections {
                target: labelsField.input
                function onTextEdited() { App.service.labels = labelsField.text }
            }
        }
    }
    SettingsNoticeRow {
        visible: card.capacityError !== ""
        kind: SettingsKit.Warning
        text: card.capacityError
    }
    // Said where the restart was asked for too: the setup's result may push the service's own
    // notice out of sight.
    SettingsNoticeRow {
        objectName: "restartWaiting"
        readonly property IdleRestart restart: card.restart
        visible: restart !== null && restart.restartWaits
        kind: SettingsKit.Waiting
        text: restart === null ? "" : restart.statusText
    }
    SettingsNoticeRow {
        objectName: "unappliedNotice"
        visible: text !== ""
        kind: SettingsKit.Warning
        text: card.unappliedNotice
    }
    SettingsNoticeRow {
        objectName: "connected"
        visible: card.showsSuccess
        kind: SettingsKit.Success
        text: qsTr("Connected. Runners register with GitHub in a few seconds.")
    }
    SettingsCell {
        visible: card.showsResult
        ServiceResultView {
            service: App.service
            Layout.fillWidth: true
        }
    }

    actions: [
        Row {
            spacing: Theme.spacingM
            ActivitySpinner {
                visible: card.isWorking
                size: 14
                anchors.verticalCenter: parent.verticalCenter
            }
            // The tooltip tells why too while the button is off, which takes no hover itself.
            Item {
                implicitWidth: connectButton.implicitWidth
                implicitHeight: connectButton.implicitHeight
                PrimaryButton {
                    id: connectButton
                    objectName: "connect"
                    anchors.fill: parent
                    text: card.buttonTitle
                    controlSize: Kit.Small
                    enabled: card.canConnect
                    onClicked: card.connectService()
                    Accessible.description: card.buttonTooltip
                }
                HoverHandler { id: connectHover }
                ToolTipText {
                    text: card.buttonTooltip
                    shown: connectHover.hovered
                }
            }
        }
    ]
}
