import QtQuick
import Skeldrin

// The History page of the fleet window: the archive's stat cards, the filter bar (group chips,
// search, time range), the newest matching events, and their export as CSV.
Page {
    id: page
    property MainWindowModel model
    // The page's state and rules; made with the page, so it starts anew each time it is shown.
    readonly property HistoryModel history: HistoryModel {
        store: App.history
        services: App.services
    }

    title: qsTr("History")
    subtitle: qsTr("Everything your runners did on this computer, kept for later.")
    footerFallback: history.footerText
    fleet: App.fleet
    hasNote: App.actions ? App.actions.hasNote : false
    noteText: App.actions ? App.actions.noteText : ""
    noteIsError: App.actions ? App.actions.noteIsError : false
    onNoteDismissed: App.actions.dismissNote()

    // The page's Loader cannot load a component of a file marked `pragma ComponentBehavior: Bound`
    // (Qt 6.4), so this file's components reach its ids unbound.
    // qmllint disable unqualified
    stats: Component {
        StatRow {
            StatCard {
                label: qsTr("Archived")
                value: page.history.archived
                caption: qsTr("on this computer")
                compact: parent.compact
            }
            StatCard {
                label: qsTr("Last 24 hours")
                value: page.history.today
                caption: qsTr("events")
                compact: parent.compact
            }
            StatCard {
                label: qsTr("Problems")
                value: page.history.problems
                caption: qsTr("in the last day")
                tone: page.history.problemsStand ? Theme.warning : Theme.foreground
                compact: parent.compact
            }
            StatCard {
                label: qsTr("App updates")
                value: page.history.updates
                caption: page.history.updatesCaption
                compact: parent.compact
            }
        }
    }
    // qmllint enable unqualified

    actions: [
        SecondaryButton {
            id: exportButton
            objectName: "exportButton"
            text: qsTr("Export CSV\u2026")
            enabled: page.history.canExport
            onClicked: page.history.startExport()
            ToolTipText { text: qsTr("Save the matching events as a CSV file"); shown: exportButton.hovered }
        }
    ]

    filters: [
        Item {
            id: filterBar
            // One row when chips, search and menu fit side by side; else the chips above the rest.
            readonly property bool oneRow: chips.implicitWidth + 8 + 10 + search.minimumWidth + 10
                                           + rangeButton.implicitWidth <= width
            width: parent ? parent.width : 0
            implicitHeight: oneRow ? Math.max(chips.implicitHeight, controls.implicitHeight)
                                   : chips.implicitHeight + 8 + controls.implicitHeight

            FilterChips {
                id: chips
                objectName: "historyChips"
                y: filterBar.oneRow ? (filterBar.implicitHeight - implicitHeight) / 2 : 0
                model: page.history.chips
                selection: page.history.group
                onChosen: filter => page.history.group = filter
            }
            Row {
                id: controls
                x: filterBar.oneRow ? filterBar.width - width : 0
                y: filterBar.oneRow ? (filterBar.implicitHeight - implicitHeight) / 2
                                    : chips.implicitHeight + 8
                spacing: Theme.spacingL

                ThemedTextField {
                    id: search
                    objectName: "historySearch"
                    readonly property real minimumWidth: 150
                    // Ideally 220, at least 150, at most 240: what is left beside the chips.
                    width: filterBar.oneRow
                           ? Math.max(minimumWidth, Math.min(220, filterBar.width - chips.implicitWidth - 28
                                                                   - rangeButton.implicitWidth))
                           : Math.max(minimumWidth, Math.min(240, filterBar.width - 10 - rangeButton.implicitWidth))
                    anchors.verticalCenter: parent.verticalCenter
                    prompt: qsTr("Search messages and runners")
                    input.Accessible.name: prompt
                    text: page.history.search
                    input.font.pixelSize: Theme.smallSize
                    input.onTextEdited: page.history.search = input.text
                    Item {
                        visible: page.history.search !== ""
                        implicitWidth: visible ? 14 : 0
                        implicitHeight: 14
                        SymbolIcon {
                            symbol: "xmark.circle.fill"
                            color: Theme.faint
                            size: 14
                        }
                        TapHandler { onTapped: page.history.search = "" }
                        Accessible.role: Accessible.Button
                        Accessible.name: qsTr("Clear search")
                        Accessible.onPressAction: page.history.search = ""
                    }
                }
                SecondaryButton {
                    id: rangeButton
                    objectName: "historyRange"
                    anchors.verticalCenter: parent.verticalCenter
                    controlSize: Kit.Small
                    text: page.history.rangeTitle
                    symbol: "chevron.up.chevron.down"
                    onClicked: rangeMenu.popup(rangeButton, 0, rangeButton.height)
                    ToolTipText { text: qsTr("Filter by time"); shown: rangeButton.hovered }
                    Accessible.name: qsTr("Time")
                    Accessible.description: text

                    ThemedMenu {
                        id: rangeMenu
                        minimumWidth: 160
                        Component.onCompleted: {
                            for (const entry of page.history.ranges)
                                append(rangeItem.createObject(rangeMenu.contentItem, { value: entry.value, text: entry.title }))
                        }
                    }
                    Component {
                        id: rangeItem
                        ThemedMenuItem {
                            property string value
                            checkable: true
                            checked: page.history.range === value // qmllint disable unqualified
                            onTriggered: page.history.range = value // qmllint disable unqualified
                        }
                    }
                }
            }
        }
    ]

    DataTable {
        objectName: "historyTable"
        columns: [
            { id: "event", title: qsTr("Event"), min: 200, flex: 1, hidePriority: 0 },
            { id: "time", title: qsTr("Time"), min: 118, flex: 0, hidePriority: 0, trailing: true }
        ]
        items: page.history.rows
        emptyState: page.history.emptyState
        cells: ({ event: eventCell })
        cell: timeCell
        rowName: rowData => rowData.message + ", " + rowData.time
        Component {
            id: eventCell
            TwoLineCell { primary: rowData.message; secondary: rowData.detail }
        }
        Component {
            id: timeCell
            MutedCell { text: rowData.time }
        }
    }
}
