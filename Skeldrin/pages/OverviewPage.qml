import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// The Overview page: the fleet at a glance, what needs the user, and the latest events.
Page {
    id: page
    required property MainWindowModel model

    title: qsTr("Overview")
    subtitle: qsTr("Your computer's runners, at a glance.")
    footerFallback: overview.footerFallback
    fleet: App.fleet
    hasNote: App.actions ? App.actions.hasNote : false
    noteText: App.actions ? App.actions.noteText : ""
    noteIsError: App.actions ? App.actions.noteIsError : false
    onNoteDismissed: App.actions.dismissNote()

    OverviewModel {
        id: overview
        objectName: "overviewModel"
        services: App.services
        service: App.service
        windows: App.windows
    }
    Component.onCompleted: overview.appeared()

    // The page's Loader cannot load a component of a file marked `pragma ComponentBehavior: Bound`
    // (Qt 6.4), so this file's components reach its ids unbound.
    // qmllint disable unqualified
    stats: Component {
        StatRow { cards: overview.stats }
    }
    // qmllint enable unqualified
    actions: [
        SecondaryButton {
            id: dashboardButton
            text: qsTr("Open Dashboard")
            hoverEnabled: true
            enabled: overview.dashboardProblem === ""
            Accessible.description: overview.dashboardProblem
            onClicked: overview.openDashboard()
            ToolTipText { text: qsTr("Open the web dashboard in your browser (Ctrl+D)"); shown: dashboardButton.hovered }
        },
        SecondaryButton {
            id: phoneButton
            objectName: "phoneButton"
            text: qsTr("View on phone")
            hoverEnabled: true
            enabled: overview.dashboardProblem === ""
            Accessible.description: overview.dashboardProblem
            onClicked: phoneSheet.open()
            ToolTipText {
                text: qsTr("Show a QR code that opens the dashboard on your phone (Ctrl+Shift+D)")
                shown: phoneButton.hovered
            }
            PhoneQRSheet { id: phoneSheet }
        },
        Row {
            spacing: Theme.spacingM
            ActivitySpinner {
                visible: overview.isChangingMode
                size: 14
                anchors.verticalCenter: parent.verticalCenter
            }
            PrimaryButton {
                id: modeButton
                objectName: "modeButton"
                visible: overview.modeButtonTitle !== ""
                text: overview.modeButtonTitle
                controlSize: Kit.Small
                enabled: !overview.isChangingMode
                hoverEnabled: true
                onClicked: overview.changeMode()
                ToolTipText { text: overview.modeButtonHelp; shown: modeButton.hovered }
            }
        }
    ]
    filters: [
        AttentionCard {
            visible: overview.attention.length > 0
            width: parent ? parent.width : implicitWidth
            height: visible ? implicitHeight : 0
            items: overview.attention
            onOpenSettings: overview.openSettings()
            onShowRunners: overview.showRunners()
        }
    ]

    DataTable {
        objectName: "activityTable"
        columns: overview.columns
        items: overview.events
        emptyState: overview.emptyState
        cells: ({ event: eventCell })
        cell: timeCell
        rowName: rowData => rowData.message + ", " + rowData.age
    }

    Component {
        id: eventCell
        TwoLineCell {
            primary: rowData.message
            secondary: rowData.secondary
        }
    }
    Component {
        id: timeCell
        MutedCell { text: rowData.age }
    }
}
