import QtQuick
import QtQuick.Layouts
import Skeldrin

// The Runs page: the workflow runs waiting for or using this computer's runners, four stat
// cards, chips by status, and a table whose rows open the run on GitHub or copy its link.
Page {
    id: page
    required property MainWindowModel model
    readonly property RunsModel runs: runsModel

    RunsModel {
        id: runsModel
        fleet: App.fleet
    }

    title: qsTr("Runs")
    subtitle: qsTr("Workflow runs waiting for or using this computer's runners.")
    footerFallback: qsTr("Right-click a run, or press the Menu key or Shift+F10 on its row, to copy its link.")
    fleet: App.fleet
    hasNote: App.actions ? App.actions.hasNote : false
    noteText: App.actions ? App.actions.noteText : ""
    noteIsError: App.actions ? App.actions.noteIsError : false
    onNoteDismissed: App.actions.dismissNote()

    // The page's Loader cannot load a component of a file marked `pragma ComponentBehavior: Bound`
    // (Qt 6.4), so this file's components reach its ids unbound.
    // qmllint disable unqualified
    stats: Component {
        StatRow { cards: runsModel.stats }
    }
    // qmllint enable unqualified
    actions: [
        SecondaryButton {
            id: refreshButton
            objectName: "refreshButton"
            text: qsTr("Refresh")
            onClicked: App.actions.startRefresh()
            Accessible.description: qsTr("Refresh now (Ctrl+R)")
            ToolTipText { text: qsTr("Refresh now (Ctrl+R)"); shown: refreshButton.hovered }
        }
    ]
    filters: [
        FilterChips {
            model: runsModel.chips
            selection: runsModel.filter
            onChosen: filter => runsModel.filter = filter
        }
    ]

    Item {
        FleetUnavailableView {
            anchors.fill: parent
            visible: !runsModel.hasStatus
            fleet: App.fleet
        }
        ColumnLayout {
            anchors.fill: parent
            visible: runsModel.hasStatus
            spacing: Theme.spacingL
            TargetStrip {
                visible: runsModel.targetCards.count > 0
                cards: runsModel.targetCards
                Layout.fillWidth: true
                Layout.preferredHeight: visible ? implicitHeight : 0
                onChosen: key => runsModel.chooseTarget(key)
            }
            DataTable {
                id: table
                objectName: "runsTable"
                Layout.fillWidth: true
                Layout.fillHeight: true
                columns: runsModel.columns
                items: runsModel.rows
                emptyState: runsModel.emptyState
                cells: ({ run: runCell, status: statusCell, age: ageCell, open: openCell })
                cell: openCell
                menu: rowMenu
                rowName: rowData => rowData.primary + ", " + rowData.statusText
                onActivated: rowData => { if (rowData.canOpen) runsModel.open(rowData.key) }
            }
        }
    }

    Component {
        id: runCell
        TwoLineCell {
            primary: rowData.primary
            secondary: rowData.secondary
        }
    }
    Component {
        id: statusCell
        StatusCell {
            color: Theme.color(rowData.statusTone)
            text: rowData.statusText
            detail: rowData.statusDetail ?? null
        }
    }
    Component {
        id: ageCell
        MutedCell { text: rowData.age }
    }
    Component {
        id: openCell
        InlineActionButton {
            id: openButton
            property var rowData
            property string columnId
            text: qsTr("Open")
            // The row has the keyboard: Return on it opens the run.
            focusPolicy: Qt.NoFocus
            enabled: rowData.canOpen
            onClicked: runsModel.open(rowData.key) // qmllint disable unqualified
            Accessible.description: rowData.openHelp
            ToolTipText { text: openButton.rowData.openHelp; shown: openButton.hovered }
        }
    }
    Component {
        id: rowMenu
        ThemedMenu {
            id: menu
            property var rowData
            Component.onCompleted: {
                append(entry.createObject(menu.contentItem, {
                    text: qsTr("Open on GitHub"), enabled: rowData.canOpen,
                    chosen: () => runsModel.open(menu.rowData.key) }))
                append(entry.createObject(menu.contentItem, {
                    text: qsTr("Copy Link"), chosen: () => runsModel.copyLink(menu.rowData.key) }))
            }
            Component {
                id: entry
                ThemedMenuItem {
                    property var chosen
                    onTriggered: chosen.call()
                }
            }
        }
    }
}
