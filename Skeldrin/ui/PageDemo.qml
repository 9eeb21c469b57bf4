import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// A fleet page over made-up runners, to look at the page frame, cards, chips and table.
Item {
    id: demo
    implicitWidth: 1040
    implicitHeight: 720
    property var fleet: null

    readonly property var runnerRows: {
        const states = [[ThemeColor.Idle, "Idle", "Listening for jobs"], [ThemeColor.Busy, "Busy", "Build and test #4812"],
                        [ThemeColor.Warning, "Restarting", "exit 1 after 3s"], [ThemeColor.Transition, "Starting", "registering"]]
        const rows = []
        for (let i = 1; i <= 24; ++i) {
            const s = states[i % 4]
            rows.push({ id: "slot-" + i, name: "studio-" + i, target: i % 3 ? "skeldrin/runners" : "org:skeldrin",
                        tone: s[0], state: s[1], detail: s[2], jobs: (i * 7) % 40, age: (i * 13) + "m" })
        }
        return rows
    }
    property string filter: "all"
    KeyedRowsModel {
        id: runners
        roles: ["id", "name", "target", "tone", "state", "detail", "jobs", "age"]
        keyRole: "id"
        Component.onCompleted: setRows(demo.runnerRows)
    }

    Rectangle { anchors.fill: parent; color: Theme.background }

    Page {
        anchors.fill: parent
        title: "Runners"
        subtitle: "Every slot on this computer, with the job it runs and how long it has been up."
        footerFallback: "Runners recycle after every job."
        fleet: demo.fleet
        hasNote: true
        noteText: "Paused 3 runners: they finish their jobs, then wait."
        stats: Component {
            StatRow {
                property bool compact
                StatCard { label: "Slots"; value: "24"; caption: "of 32 this computer has room for"; compact: parent.compact }
                StatCard { label: "Busy"; value: "6"; tone: Theme.busy; progress: 0.25; compact: parent.compact }
                StatCard { label: "Memory"; value: "3.2"; unit: "GB"; caption: "of 16"; progress: 0.2; compact: parent.compact }
                StatCard { label: "Failures"; value: "2"; tone: Theme.warning; caption: "in the last hour"; compact: parent.compact }
            }
        }
        actions: [
            SecondaryButton { text: "Refresh"; symbol: "arrow.clockwise" },
            PrimaryButton { text: "Pause runners" }
        ]
        filters: [
            FilterChips {
                model: KeyedRowsModel {
                    roles: ["filter", "title", "count"]
                    keyRole: "filter"
                    rows: [{ filter: "all", title: "All", count: 24 }, { filter: "busy", title: "Busy", count: 6 },
                           { filter: "idle", title: "Idle", count: 12 },
                           { filter: "attention", title: "Needs attention", count: 2 }]
                }
                selection: demo.filter
                onChosen: filter => demo.filter = filter
            }
        ]
        DataTable {
            columns: [
                { id: "name", title: "Runner", min: 160, flex: 2, hidePriority: 0 },
                { id: "status", title: "Status", min: 140, flex: 1, hidePriority: 0 },
                { id: "target", title: "Target", min: 140, flex: 1, hidePriority: 2 },
                { id: "jobs", title: "Jobs", min: 60, flex: 0, hidePriority: 3, trailing: true },
                { id: "action", title: "", min: 58, flex: 0, hidePriority: 0, trailing: true }
            ]
            items: runners
            emptyState: Kit.emptyState("No runners yet", "square.grid.2x2",
                                       "Connect a repository or organization in Settings.")
            cells: ({ name: nameCell, status: statusCell, target: targetCell, jobs: jobsCell,
                      action: actionCell })
            Component {
                id: nameCell
                TwoLineCell { primary: rowData.name; secondary: "up " + rowData.age; mono: true }
            }
            Component {
                id: statusCell
                StatusCell { color: Theme.color(rowData.tone); text: rowData.state; detail: rowData.detail }
            }
            Component { id: targetCell; MutedCell { text: rowData.target } }
            Component { id: jobsCell; MutedCell { text: String(rowData.jobs) } }
            Component { id: actionCell; InlineActionButton { property var rowData; property string columnId; text: "Recycle" } }
        }
    }
}
