import QtQuick
import QtQuick.Layouts
import Skeldrin

// Holds the place of a step whose own view is not in this build yet: the frame with the
// screen's number and a way on, so the flow never strands the user.
OnboardingScaffold {
    id: step
    // The done screen ends the onboarding; the others go on through Back.
    primary: screen === 3 ? finish : null
    StepAction {
        id: finish
        title: qsTr("Done")
        onTriggered: App.firstRun.completeSetup()
    }

    ColumnLayout {
        width: parent ? parent.width : 0
        StepHeading {
            Layout.fillWidth: true
            symbol: "checkmark.circle"
            title: qsTr("Coming soon.")
        }
    }
}
