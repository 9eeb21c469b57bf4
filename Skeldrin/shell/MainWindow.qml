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
        onAboutRequested: window.showAbout()
    }

    menuBar: CommandMenuBar {
        commands: commands
    }

    // The menu items' shortcuts, wherever the focus is in the window.
    Instantiator {
        model: commands.shortcuts
        delegate: Shortcut {
            required property var modelData
            sequence: modelData.shortcut
            context: Qt.WindowShortcut
            enabled: commands.enabled[modelData.id] === true
            onActivated: commands.trigger(modelData.id)
        }
    }

    Loader {
        id: content
        anchors.fill: parent
        sourceComponent: mainModel.showsFleet ? fleet : firstRun
    }
    Component {
        id: fleet
        FleetWindow {
            model: mainModel
        }
    }
    Component {
        id: firstRun
        FirstRunPlaceholder {
            objectName: "firstRun"
            problem: mainModel.firstRunProblem
        }
    }

    property var aboutWindow: null
    function showAbout() {
        if (aboutWindow === null) aboutWindow = aboutComponent.createObject(window)
        aboutWindow.show()
        aboutWindow.raise()
        aboutWindow.requestActivate()
    }
    Component {
        id: aboutComponent
        AboutWindow {
            updates: App.updates
        }
    }
}
