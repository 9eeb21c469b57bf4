import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Skeldrin

// The main window: the first-run view until the setup is done, then the fleet; the menu bar and
// its shortcuts in both.
ApplicationWindow {
    id: window
    objectName: "main"
    title: qsTr("Skeldrin")
    // The regular layout with the menu bar and the banner, within the screen's available area.
    readonly property size defaultSize: Fmt.mainWindowSize(Screen.desktopAvailableWidth,
                                                            Screen.desktopAvailableHeight)
    // Closed to the tray, the window is destroyed and made again on the next open; in the
    // first-run flow it is only hidden, so its steps keep what the user entered.
    readonly property bool keptWhileClosed: !mainModel.showsFleet
    width: defaultSize.width
    height: defaultSize.height
    minimumWidth: Math.min(780, defaultSize.width)
    minimumHeight: Math.min(480, defaultSize.height)
    visible: true
    color: Theme.background

    MainWindowModel {
        id: mainModel
        services: App.services
    }
    AppCommands {
        id: commands
        services: App.services
        updates: App.updates
        windows: App.windows
    }

    menuBar: CommandMenuBar {
        objectName: "menuBar"
        commands: commands
    }

    // The menu items' shortcuts, wherever the focus is in the window.
    // Qt 6.4's Loader cannot load a component of a file marked
    // `pragma ComponentBehavior: Bound`, so this file's components reach its ids unbound.
    // qmllint disable unqualified
    Instantiator {
        model: commands.shortcuts
        delegate: Shortcut {
            required property var modelData
            sequence: modelData.shortcut
            context: Qt.WindowShortcut
            // An item that is off but says why still answers its shortcut, with the reason.
            enabled: commands.keys[modelData.id] === true
            onActivated: commands.triggerByKey(modelData.id)
        }
    }
    // qmllint enable unqualified

    // The fleet is made afresh each time the window opens and kept by nobody while it is closed
    // to the tray: nothing follows polls nobody sees. The first-run view stays, with what the
    // user entered in it. Each loads from its file when it is first shown, so the first frame
    // loads neither the fleet's pages nor the first-run steps it does not show.
    Loader {
        id: content
        anchors.fill: parent
        active: !mainModel.showsFleet || window.visibility !== Window.Hidden
        // What is loaded, the fleet (1) or the first-run view (0): the model may tell the same
        // answer again.
        property int loaded: -1
        function choose() {
            const fleet = mainModel.showsFleet ? 1 : 0
            if (loaded === fleet)
                return
            loaded = fleet
            if (fleet === 1)
                setSource("FleetWindow.qml", { model: mainModel })
            else
                setSource("../onboarding/FirstRunView.qml")
        }
        Component.onCompleted: choose()
    }
    Connections {
        target: mainModel
        function onShowsFleetChanged() { content.choose() }
    }

    // The menu's update check answers here, where it was asked; why an item whose shortcut was
    // pressed is off, here where it was pressed. Each dialog is made when it first has something
    // to say, and stays.
    // qmllint disable unqualified
    Loader {
        id: checkAnswer
        anchors.fill: parent
        active: false
        sourceComponent: CheckAnswerDialog {
            objectName: "checkAnswer"
            message: commands.checkAnswer
            onClosed: commands.dismissCheckAnswer()
        }
    }
    Loader {
        id: refusal
        anchors.fill: parent
        active: false
        sourceComponent: CheckAnswerDialog {
            objectName: "refusal"
            heading: commands.refusalTitle
            message: commands.refusal
            onClosed: commands.dismissRefusal()
        }
    }
    // qmllint enable unqualified
    Connections {
        target: commands
        function onCheckAnswerChanged() {
            if (commands.checkAnswer !== "")
                window.showDialog(checkAnswer)
        }
        function onRefusalChanged() {
            if (commands.refusal !== "")
                window.showDialog(refusal)
        }
    }
    function showDialog(loader: Loader) {
        loader.active = true
        const dialog = loader.item as CheckAnswerDialog
        dialog.open()
    }
}
