import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// The Runners page: every slot of the fleet with what its runner does, and its recycle.
Page {
    id: page
    required property MainWindowModel model

    title: qsTr("Runners")
    subtitle: qsTr("Each slot runs one job, then wipes itself and starts fresh.")
    footerFallback: qsTr("Right-click a runner, or press the Menu key or Shift+F10 on its row, to force-recycle it while it is busy.")
    fleet: App.fleet
    hasNote: App.actions ? App.actions.hasNote : false
    noteText: App.actions ? App.actions.noteText : ""
    noteIsError: App.actions ? App.actions.noteIsError : false
    onNoteDismissed: App.actions.dismissNote()

    RunnersModel {
        id: runners
        objectName: "runnersModel"
        services: App.services
    }

    // The page's Loader cannot load a component of a file marked `pragma ComponentBehavior: Bound`
    // (Qt 6.4), so this file's components reach its ids unbound.
    // qmllint disable unqualified
    stats: Component {
        StatRow { cards: runners.stats }
    }
    // qmllint enable unqualified
    actions: [
        SecondaryButton {
            id: refreshButton
            objectName: "refresh"
            text: qsTr("Refresh")
            hoverEnabled: true
            onClicked: runners.refresh()
            ToolTipText { text: qsTr("Refresh now (Ctrl+R)"); shown: refreshButton.hovered }
        }
    ]
    filters: [
        FilterChips {
            model: runners.chips
            selection: runners.filter
            onChosen: filter => runners.filter = filter
        }
    ]

    Item {
        FleetUnavailableView {
            anchors.fill: parent
            visible: !runners.hasStatus
            fleet: App.fleet
        }
        ColumnLayout {
            anchors.fill: parent
            visible: runners.hasStatus
            spacing: Theme.spacingL
            TargetStrip {
                visible: runners.targetCards.count > 0
                cards: runners.targetCards
                Layout.fillWidth: true
                Layout.preferredHeight: visible ? implicitHeight : 0
                onChosen: key => runners.chooseTarget(key)
            }
            DataTable {
                id: table
                objectName: "runnersTable"
                Layout.fillWidth: true
                Layout.fillHeight: true
                columns: runners.columns
                items: runners.rows
                emptyState: runners.emptyState
                cells: ({ runner: runnerCell, status: statusCell, job: jobCell, error: errorCell,
                          jobs: jobsCell, action: actionCell })
                cell: actionCell
                menu: rowMenu
                rowName: rowData => rowData.name + ", " + rowData.stateTitle
                onActivated: rowData => runners.recycle(rowData.name, false)
            }
        }
    }

    Component {
        id: runnerCell
        TwoLineCell {
            primary: rowData.name
            secondary: rowData.secondary
            mono: true
            elideMode: Text.ElideMiddle
        }
    }
    Component {
        id: statusCell
        StatusCell {
            id: cell
            color: Theme.color(rowData.tone)
            text: rowData.stateTitle
            detail: rowData.detail !== "" ? rowData.detail : null
            HoverHandler { id: statusHover }
            ToolTipText { text: cell.rowData.statusTooltip; shown: statusHover.hovered }
        }
    }
    Component {
        id: jobCell
        Item {
            id: job
            property var rowData
            property string columnId
            implicitWidth: parent ? parent.width : 0
            implicitHeight: rowData.jobKind === RunnerJobKind.Job ? current.implicitHeight : dash.implicitHeight
            TwoLineCell {
                id: current
                visible: job.rowData.jobKind === RunnerJobKind.Job
                width: job.width
                primary: visible ? job.rowData.job : ""
            }
            BodyText {
                id: dash
                visible: job.rowData.jobKind === RunnerJobKind.None
                text: job.rowData.job
                color: Theme.faint
            }
        }
    }
    Component {
        id: errorCell
        Item {
            id: lastError
            property var rowData
            property string columnId
            implicitWidth: parent ? parent.width : 0
            implicitHeight: rowData.lastError !== "" ? error.implicitHeight : noError.implicitHeight
            CaptionText {
                id: error
                visible: lastError.rowData.lastError !== ""
                width: lastError.width
                text: lastError.rowData.lastError
                wrapMode: Text.Wrap
                maximumLineCount: 2
                HoverHandler { id: errorHover }
                ToolTipText { text: error.text; shown: errorHover.hovered }
            }
            BodyText {
                id: noError
                visible: lastError.rowData.lastError === ""
                text: "\u2014"
                color: Theme.faint
            }
        }
    }
    Component {
        id: jobsCell
        MutedCell { text: String(rowData.jobs) }
    }
    Component {
        id: actionCell
        Item {
            id: action
            property var rowData
            property string columnId
            implicitWidth: rowData.recycling ? spinner.width : button.implicitWidth
            implicitHeight: button.implicitHeight
            ActivitySpinner {
                id: spinner
                visible: action.rowData.recycling
                size: 14
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
            }
            InlineActionButton {
                id: button
                visible: !action.rowData.recycling
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Recycle")
                // The row has the keyboard: Return on it recycles.
                focusPolicy: Qt.NoFocus
                onClicked: runners.recycle(action.rowData.name, false) // qmllint disable unqualified
                ToolTipText { text: qsTr("Wipe this runner and register a fresh one"); shown: button.hovered }
            }
        }
    }
    Component {
        id: rowMenu
        ThemedMenu {
            id: menu
            property var rowData
            Component.onCompleted: {
                const name = rowData.name
                append(menuEntry.createObject(menu, { text: runners.recycleTitle(name),
                                                       slot: name, force: false }))
                append(menuEntry.createObject(menu, { text: runners.forceRecycleTitle(name),
                                                       slot: name, force: true }))
            }
        }
    }
    Component {
        id: menuEntry
        ThemedMenuItem {
            property string slot
            property bool force
            onTriggered: runners.recycle(slot, force) // qmllint disable unqualified
        }
    }

    ForceRecycleDialog {
        id: confirm
        parent: Overlay.overlay
        message: runners.pendingForceMessage
        onConfirmed: runners.confirmForce()
        onCancelled: runners.dismissForce()
    }
    Connections {
        target: runners
        function onPendingForceChanged() {
            if (runners.pendingForce !== "") confirm.open()
        }
    }
}
