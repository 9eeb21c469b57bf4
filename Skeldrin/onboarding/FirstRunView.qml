import QtQuick
import QtQuick.Controls
import Skeldrin

// The main window's content before the fleet: the step of the current first-run screen, made
// anew whenever the screen changes. The new step slides in from the right while it fades in;
// the old one fades out where it stands.
Item {
    id: view
    objectName: "firstRun"
    // The first-run screen (FirstRunScreen's order): the flow's.
    property int screen: App.firstRun.screen
    // The screen whose step is shown.
    property int shownScreen: -1

    // One step per screen: welcome, connect GitHub, choose target, done, checking; main has none.
    // Each loads from its file when it is first shown.
    function stepFor(s) {
        switch (s) {
        case 0: return "WelcomeStep.qml"
        case 1: return "ConnectGitHubStep.qml"
        case 2: return "ChooseTargetStep.qml"
        case 3: return "DoneStep.qml"
        case 4: return "CheckingStep.qml"
        }
        return emptyStep
    }
    function show() {
        if (screen === shownScreen)
            return
        const first = shownScreen < 0
        shownScreen = screen
        if (first)
            stack.replace(null, stepFor(screen), {}, StackView.Immediate)
        else
            stack.replace(null, stepFor(screen), {}, StackView.Transition)
    }
    onScreenChanged: show()
    Component.onCompleted: show()

    Component { id: emptyStep; Item {} }

    StackView {
        id: stack
        objectName: "firstRunSteps"
        anchors.fill: parent
        focus: true
        replaceEnter: Transition {
            ParallelAnimation {
                NumberAnimation { property: "x"; from: 24; to: 0; duration: 220; easing.type: Easing.OutCubic }
                NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 220; easing.type: Easing.OutCubic }
            }
        }
        replaceExit: Transition {
            NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 220; easing.type: Easing.OutCubic }
        }
    }
}
