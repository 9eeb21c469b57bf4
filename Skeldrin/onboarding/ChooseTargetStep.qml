pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Skeldrin

// The onboarding screen where the user picks repositories or organisations, the runner count and
// the labels, and starts runners. Typing anywhere goes into the search; Return and Ctrl+Return
// start (the frame binds them), but Return in the search field or the list is the picker's first
// (with nothing checked it checks the highlighted row).
OnboardingScaffold {
    id: step
    objectName: "chooseTargetStep"
    screen: 2
    primary: step.model.primary
    hasEscape: true
    onEscapePressed: step.model.escape()

    readonly property ChooseTargetStepModel model: ChooseTargetStepModel {
        services: App.services
        service: App.service
        github: App.github
    }

    Component.onCompleted: step.model.present()

    // Typing anywhere on the step goes into the search.
    Keys.onPressed: event => {
        if (picker.searchField.activeFocus) return
        if (step.model.typeAhead(event.text, event.modifiers)) {
            picker.searchField.forceActiveFocus()
            event.accepted = true
        }
    }

    InitialFocus {
        target: picker.searchField
    }

    ColumnLayout {
        id: column
        width: parent ? parent.width : 0
        spacing: Theme.spacing2XL

        StepHeading {
            Layout.fillWidth: true
            symbol: "shippingbox"
            title: step.model.title
            text: step.model.headingText
        }

        SetupNoticeView {
            visible: step.model.problem.text !== ""
            notice: step.model.problem
            Layout.fillWidth: true
        }
        // Why "Start runners" is off, in full, where the user picks: without systemd's user
        // manager nothing can be started.
        InlineMessage {
            objectName: "serviceProblem"
            visible: text !== ""
            Layout.fillWidth: true
            kind: Kit.Warning
            text: step.model.serviceProblem
        }

        GitHubIdentityCard {
            visible: step.model.hasAccount
            login: step.model.accountLogin
            name: step.model.accountName
            avatarURL: step.model.accountAvatar
            compact: true
            Layout.alignment: Qt.AlignHCenter
        }

        RepoPicker {
            id: picker
            model: step.model.picker
            listHeight: 132
            Layout.fillWidth: true
        }

        // The organisation notice: its items stand in the step's column.
        InlineMessage {
            visible: step.model.needsOrgScope
            text: qsTr("Organization runners need admin:org.")
            kind: Kit.Warning
            Layout.alignment: Qt.AlignHCenter
        }
        ColumnLayout {
            visible: step.model.needsOrgScope && step.model.orgScopeCase === ChooseTargetStepModel.CLI
            spacing: Theme.spacing2XL
            Layout.fillWidth: true
            CommandRow {
                command: "gh auth refresh -s admin:org"
                Layout.alignment: Qt.AlignHCenter
            }
            SecondaryButton {
                objectName: "checkAgain"
                text: step.model.isValidating ? qsTr("Checking…") : qsTr("Check again")
                enabled: !step.model.isValidating
                onClicked: step.model.recheckCLI()
                Layout.alignment: Qt.AlignHCenter
            }
        }
        SecondaryButton {
            objectName: "reauthorize"
            visible: step.model.needsOrgScope && step.model.orgScopeCase === ChooseTargetStepModel.Reauthorize
            text: qsTr("Re-authorize")
            onClicked: step.model.reauthorize()
            Layout.alignment: Qt.AlignHCenter
        }
        ColumnLayout {
            visible: step.model.needsOrgScope && step.model.orgScopeCase === ChooseTargetStepModel.Paste
            spacing: Theme.spacingL
            Layout.fillWidth: true
            CaptionText {
                objectName: "orgScopePasteHelp"
                text: qsTr("Create a token with the admin:org scope on GitHub, then paste it on the previous step.")
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            SecondaryButton {
                objectName: "pasteNewToken"
                text: qsTr("Paste a New Token")
                onClicked: step.model.pasteNewToken()
                Layout.alignment: Qt.AlignHCenter
            }
        }
        DeviceCodePanel {
            visible: step.model.needsOrgScope && step.model.orgScopeCase === ChooseTargetStepModel.Device
            signIn: App.github ? App.github.signIn : null
            retryScopes: step.model.orgScopes
            Layout.fillWidth: true
        }

        // The runner count.
        ColumnLayout {
            spacing: Theme.spacingXS
            Layout.alignment: Qt.AlignHCenter
            RowLayout {
                spacing: Theme.spacingL
                Layout.alignment: Qt.AlignHCenter
                BodyText {
                    text: qsTr("Runners")
                    font.weight: Font.Medium
                }
                RunnerCountPicker {
                    id: countPicker
                    objectName: "runnerCount"
                    capacity: step.model.capacity
                    selection: step.model.size
                    onChosen: count => step.model.size = count
                }
                CaptionText {
                    text: step.model.countSuffix
                    font.pixelSize: Theme.smallSize
                }
            }
            CaptionText {
                visible: step.model.showsQueueNote
                text: qsTr("Jobs queue until a runner frees up.")
                font.pixelSize: Theme.smallSize
                Layout.alignment: Qt.AlignHCenter
            }
            CaptionText {
                text: qsTr("Jobs run on this computer as you. Use repositories you trust.")
                font.pixelSize: Theme.smallSize
                Layout.alignment: Qt.AlignHCenter
            }
        }

        // Advanced: the labels.
        LinkLikeToggle {
            id: advanced
            Layout.alignment: Qt.AlignHCenter
        }
        ThemedTextField {
            id: labelsField
            objectName: "labels"
            visible: step.model.showAdvanced
            mono: true
            prompt: step.model.labelsPrompt
            text: step.model.labels
            Layout.fillWidth: true
            input.Accessible.name: qsTr("Labels")
            Connections {
                target: labelsField.input
                function onTextEdited() { step.model.labels = labelsField.text }
            }
        }

        RowLayout {
            visible: step.model.isWorking
            spacing: Theme.spacingM
            Layout.alignment: Qt.AlignHCenter
            ActivitySpinner { size: 12 }
            CaptionText {
                text: qsTr("Starting runners. This can take up to a minute.")
                font.pixelSize: Theme.smallSize
            }
        }
        StartRunnersErrorView {
            id: startError
            visible: !step.model.isWorking && step.model.hasStartError
            model: step.model.errorModel
            Layout.fillWidth: true
            // Brought into sight as it appears, and again as the layout places it.
            onVisibleChanged: if (visible) step.reveal(startError)
            onYChanged: if (visible) step.reveal(startError)
            onHeightChanged: if (visible) step.reveal(startError)
        }
    }

    // The Advanced toggle: a plain button, its chevron turned while open.
    component LinkLikeToggle: T.AbstractButton {
        id: toggle
        objectName: "advanced"
        implicitWidth: implicitContentWidth
        implicitHeight: implicitContentHeight
        focusPolicy: Qt.StrongFocus
        onClicked: step.model.showAdvanced = !step.model.showAdvanced
        Accessible.role: Accessible.Button
        Accessible.name: qsTr("Advanced")
        Accessible.description: step.model.showAdvanced ? qsTr("Expanded") : qsTr("Collapsed")
        background: FocusRing {
            shown: toggle.visualFocus
            controlRadius: 4
        }
        contentItem: Row {
            spacing: Theme.spacingXS
            SymbolIcon {
                symbol: "chevron.right"
                size: 9
                color: Theme.muted
                rotation: step.model.showAdvanced ? 90 : 0
                anchors.verticalCenter: parent.verticalCenter
                Behavior on rotation { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
            }
            CaptionText {
                text: qsTr("Advanced")
                font.pixelSize: Theme.smallSize
                anchors.verticalCenter: parent.verticalCenter
                Accessible.ignored: true
            }
        }
    }
}
