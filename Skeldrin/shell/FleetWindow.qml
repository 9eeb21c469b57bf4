import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// The fleet: a sidebar of the four pages with the connection footer under the rows, and the
// selected page beside it with the reconnecting banner at its bottom.
SplitView {
    id: fleetWindow
    required property MainWindowModel model
    readonly property int selection: App.sidebar ? App.sidebar.selection : 0

    orientation: Qt.Horizontal
    // The sidebar's width as the user last dragged it, for the fleet made again (an empty state,
    // before any drag, restores nothing).
    Component.onCompleted: {
        if (App.sidebar)
            restoreState(App.sidebar.layout)
    }
    onResizingChanged: {
        if (!resizing && App.sidebar)
            App.sidebar.layout = saveState()
    }
    // The handle is found by hovering over it.
    hoverEnabled: true
    handle: Item {
        id: grip
        implicitWidth: 1
        Rectangle {
            anchors.fill: parent
            color: Theme.border
        }
        // A wider grip than the line. The mask has no parent: its height comes from the handle.
        containmentMask: Item {
            x: -4
            width: 9
            height: grip.height
        }
    }

    // The pages' shortcuts, wherever the focus is in the window.
    Instantiator {
        model: fleetWindow.model.sidebar
        delegate: Shortcut {
            required property int index
            required property string shortcut
            sequence: shortcut
            context: Qt.WindowShortcut
            onActivated: App.sidebar.selection = index
        }
    }

    Rectangle {
        id: sidebar
        objectName: "sidebar"
        SplitView.minimumWidth: 190
        SplitView.preferredWidth: 210
        SplitView.maximumWidth: 280
        color: Theme.cardFill

        ListView {
            id: rows
            objectName: "sidebarRows"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: footer.top
            topMargin: Theme.spacingXL
            spacing: Theme.spacing2XS
            clip: true
            model: fleetWindow.model.sidebar
            currentIndex: fleetWindow.selection
            keyNavigationEnabled: false
            highlightFollowsCurrentItem: false
            focus: true
            activeFocusOnTab: true
            // Whether the keyboard brought the focus here (Tab) or used it since: only then does
            // the selected row show its ring, not for the focus it has from the start or a click.
            property bool keyboardUsed: false
            onActiveFocusChanged: if (!activeFocus) keyboardUsed = false
            // Keyboard focus starts here, so the arrow keys move the selection.
            Component.onCompleted: forceActiveFocus()
            Keys.onPressed: event => {
                if (event.modifiers !== Qt.NoModifier && event.modifiers !== Qt.KeypadModifier)
                    return
                switch (event.key) {
                case Qt.Key_Up:
                    fleetWindow.model.moveSelection(-1)
                    break
                case Qt.Key_Down:
                    fleetWindow.model.moveSelection(1)
                    break
                case Qt.Key_Return:
                case Qt.Key_Enter:
                case Qt.Key_Space:
                    App.sidebar.selection = rows.currentIndex
                    break
                default:
                    return
                }
                keyboardUsed = true
                event.accepted = true
            }
            // Tab's release comes to the item Tab just focused.
            Keys.onReleased: event => {
                if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) keyboardUsed = true
            }
            // Qt 6.4's Loader cannot load a component of a file marked
            // `pragma ComponentBehavior: Bound`, so this file's components reach its ids unbound.
            // qmllint disable unqualified
            delegate: SidebarRow {
                width: ListView.view.width
                selected: index === fleetWindow.selection
                focusShown: selected && rows.activeFocus && rows.keyboardUsed
                onChosen: {
                    App.sidebar.selection = index
                    rows.keyboardUsed = false
                    rows.forceActiveFocus()
                }
            }
            // qmllint enable unqualified
            Accessible.role: Accessible.List
        }
        SidebarFooter {
            id: footer
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
        }
    }

    Rectangle {
        id: detail
        objectName: "detail"
        SplitView.fillWidth: true
        color: Theme.background

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            // Made afresh for each selection, so a page's own state starts anew; each page
            // loads from its file when it is first shown.
            Loader {
                id: page
                objectName: "page"
                Layout.fillWidth: true
                Layout.fillHeight: true
                // The selection whose page is loaded.
                property int loaded: -1
                function choose() {
                    if (loaded === fleetWindow.selection)
                        return
                    loaded = fleetWindow.selection
                    setSource(fleetWindow.pages[loaded], { model: fleetWindow.model })
                }
                Component.onCompleted: choose()
            }
            Loader {
                id: banner
                objectName: "reconnectingBanner"
                active: fleetWindow.model.showsReconnectBanner
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
                sourceComponent: ReconnectingBanner {
                }
            }
        }
    }

    readonly property list<string> pages: [
        "../pages/OverviewPage.qml",
        "../pages/RunnersPage.qml",
        "../pages/RunsPage.qml",
        "../pages/HistoryPage.qml"
    ]
    onSelectionChanged: page.choose()
}
