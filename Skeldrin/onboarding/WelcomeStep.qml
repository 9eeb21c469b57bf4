import QtQuick
import QtQuick.Layouts
import Skeldrin

// Step 1: what the app does, how many jobs this computer runs at once, and "Get started".
OnboardingScaffold {
    id: step
    screen: 0

    WelcomeStepModel {
        id: welcome
        fleet: App.fleet
        service: App.service
        Component.onCompleted: measure()
    }
    // "Get started" sits in the content, yet Return presses it as the frame's primary would.
    StepAction {
        id: getStarted
        title: qsTr("Get started")
        onTriggered: App.firstRun.advance()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        context: Qt.WindowShortcut
        enabled: step.answersKeys
        onActivated: getStarted.run()
    }

    ColumnLayout {
        width: parent ? parent.width : 0
        spacing: 18  // no-token: the welcome screen's own, looser rhythm
        BrandMark {
            Layout.alignment: Qt.AlignHCenter
            size: 20
        }
        BodyText {
            Layout.fillWidth: true
            text: welcome.title
            font.family: Theme.monoFamily
            font.pixelSize: Theme.displaySize
            font.weight: Font.Bold
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            horizontalAlignment: Text.AlignHCenter
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        BodyText {
            Layout.fillWidth: true
            text: welcome.subline
            font.pixelSize: Theme.largeSize
            color: Theme.muted
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            horizontalAlignment: Text.AlignHCenter
        }
        InlineMessage {
            objectName: "moveNotice"
            visible: welcome.moveNotice !== ""
            text: welcome.moveNotice
            kind: Kit.Warning
            Layout.fillWidth: true
        }
        InlineMessage {
            objectName: "serviceProblem"
            visible: text !== ""
            text: App.setup ? App.setup.serviceProblem : ""
            kind: Kit.Warning
            Layout.fillWidth: true
        }
        PointList {
            objectName: "welcomePoints"
            Layout.alignment: Qt.AlignHCenter
            maximumWidth: parent.width
            points: welcome.points
        }
        PrimaryButton {
            objectName: "getStarted"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Theme.spacingXS
            controlSize: Kit.Large
            text: getStarted.title
            onClicked: getStarted.run()
        }
    }
}
