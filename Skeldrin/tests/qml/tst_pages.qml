import QtQuick
import QtQuick.Controls
import QtTest
import Skeldrin

Item {
    id: root
    width: 900
    height: 700
    property var lastMenu: null

    readonly property var specs: [
        { id: "name", title: "Runner", min: 160, flex: 2, hidePriority: 0 },
        { id: "status", title: "Status", min: 100, flex: 0, hidePriority: 0 },
        { id: "job", title: "Job", min: 140, flex: 1, hidePriority: 2 },
        { id: "jobs", title: "Jobs", min: 60, flex: 0, hidePriority: 3, trailing: true },
        { id: "action", title: "", min: 58, flex: 0, hidePriority: 0, trailing: true }
    ]
    function rowList(n) {
        const list = []
        for (let i = 0; i < n; ++i) list.push({ name: "runner-" + i, jobs: i })
        return list
    }
    // A keyed model of n rows.
    function rows(n) {
        const model = rowsModel.createObject(root)
        model.setRows(rowList(n))
        return model
    }
    Component {
        id: rowsModel
        KeyedRowsModel { roles: ["name", "jobs"]; keyRole: "name" }
    }

    Component {
        id: cellComponent
        Text {
            property var rowData
            property string columnId
            text: columnId === "jobs" ? String(rowData.jobs) : columnId + ":" + rowData.name
        }
    }
    Component {
        id: rowMenu
        Menu {
            property var rowData
            MenuItem { text: "Recycle " + rowData.name }
            Component.onCompleted: root.lastMenu = this
        }
    }
    Component {
        id: tableComponent
        DataTable {
            width: 700
            height: 500
            columns: root.specs
            cell: cellComponent
            emptyState: Kit.emptyState("No runners yet", "square.grid.2x2", "Connect one.")
        }
    }
    Component {
        id: pageComponent
        Page {
            title: "Runners"
            subtitle: "All slots"
            stats: Component {
                StatRow {
                    property bool compact
                    StatCard { label: "Slots"; value: "4"; compact: parent.compact }
                    StatCard { label: "Memory"; value: "3.2"; unit: "GB"; caption: "of 16"; compact: parent.compact }
                }
            }
            actions: [ SecondaryButton { text: "Refresh" } ]
            Item {}
        }
    }
    Component {
        id: chipsComponent
        FilterChips {
            // The owner's state, bound into the chips.
            property string current: "none"
            property var choices: []
            model: KeyedRowsModel {
                roles: ["filter", "title", "count"]
                keyRole: "filter"
                rows: [{ filter: "all", title: "All", count: 4 }, { filter: "busy", title: "Busy", count: 3 },
                       { filter: "idle", title: "Idle", count: 0 }]
            }
            selection: current
            onChosen: filter => choices.push(filter)
        }
    }
    Component { id: footerComponent; PageFooter { width: 400 } }
    Component {
        id: cardRow
        StatRow {
            width: 600
            StatCard { label: "Slots"; value: "4" }
            StatCard { label: "Memory"; value: "3.2"; unit: "GB"; caption: "of 16" }
        }
    }
    Component { id: inlineAction; InlineActionButton { text: "Recycle" } }
    Component { id: twoLine; TwoLineCell { width: 200; primary: "studio-1" } }
    Component { id: commandRow; CommandRow { width: 500; command: "gh auth refresh -s admin:org" } }
    Component { id: spinner; ActivitySpinner {} }

    TestCase {
        name: "Pages"
        when: windowShown

        function kids(item) {
            const out = []
            for (let i = 0; i < item.children.length; ++i) out.push(item.children[i])
            return out
        }
        function rowsOf(table) { return kids(table.listView.contentItem).filter(c => c.index !== undefined) }
        function headerOf(table) { return table.children[0].children[0] }

        function test_headerAndCellsShareTheColumns() {
            const t = createTemporaryObject(tableComponent, root, { items: rows(3) })
            tryVerify(() => rowsOf(t).length === 3, 20000)
            const header = headerOf(t)
            const headings = kids(header).filter(c => c.text !== undefined)
            compare(headings.length, 5)
            const row = rowsOf(t).find(r => r.index === 0)
            const slots = kids(row.children[0]).filter(c => c.modelData !== undefined)
            compare(slots.length, 5)
            for (let i = 0; i < 5; ++i) {
                const h = headings[i].mapToItem(t, 0, 0)
                const c = slots[i].mapToItem(t, 0, 0)
                compare(c.x, h.x, "column " + i)
                compare(slots[i].width, headings[i].width)
            }
            compare(headings[3].horizontalAlignment, Text.AlignRight)
        }

        function test_oddRowsAreStripedAndHoverWins() {
            const t = createTemporaryObject(tableComponent, root, { items: rows(2) })
            tryVerify(() => rowsOf(t).length === 2, 20000)
            const first = rowsOf(t).find(r => r.index === 0)
            const second = rowsOf(t).find(r => r.index === 1)
            compare(first.color, Qt.rgba(0, 0, 0, 0))
            compare(second.color, Theme.rowAlt)
            mouseMove(second, 200, 20)
            tryCompare(second, "color", Theme.subtleFill, 20000)
            mouseMove(t, 200, 480)
            tryCompare(second, "color", Theme.rowAlt, 20000)
            verify(first.height >= 52)
        }

        function test_anEmptyTableShowsItsEmptyStateWithoutAList() {
            const t = createTemporaryObject(tableComponent, root, { items: rows(0) })
            verify(!t.listView.visible)
            const empty = t.children[2]
            verify(empty.visible)
            compare(empty.children[0].children[1].text, "No runners yet")
            const full = createTemporaryObject(tableComponent, root, { items: rows(1) })
            verify(full.listView.visible)
            verify(!full.children[2].visible)
        }

        function test_narrowTablesDropColumnsFromHeaderAndRowsAlike() {
            const t = createTemporaryObject(tableComponent, root, { items: rows(2) })
            tryVerify(() => rowsOf(t).length === 2, 20000)
            t.width = 24 + 581
            compare(t.shown.map(c => c.id), ["name", "status", "job", "action"])
            const headings = () => kids(headerOf(t)).filter(c => c.text !== undefined).length
            const cells = () => kids(rowsOf(t)[0].children[0]).filter(c => c.modelData !== undefined).length
            tryVerify(() => headings() === 4 && cells() === 4, 20000)
            t.width = 20
            compare(t.shown.map(c => c.id), ["name", "status", "action"])
            tryVerify(() => headings() === 3 && cells() === 3, 20000)
            t.width = 700
            tryVerify(() => headings() === 5 && cells() === 5, 20000)
        }

        function test_theRowMenuIsBuiltForTheClickedRow() {
            const t = createTemporaryObject(tableComponent, root, { items: rows(3), menu: rowMenu })
            tryVerify(() => rowsOf(t).length === 3, 20000)
            root.lastMenu = null
            mouseClick(rowsOf(t).find(r => r.index === 2), 100, 20, Qt.RightButton)
            verify(root.lastMenu !== null)
            compare(root.lastMenu.rowData.name, "runner-2")
            root.lastMenu.close()
            t.destroy()
            wait(0)

            const plain = createTemporaryObject(tableComponent, root, { items: rows(3) })
            tryVerify(() => rowsOf(plain).length === 3, 20000)
            root.lastMenu = null
            mouseClick(rowsOf(plain).find(r => r.index === 1), 100, 20, Qt.RightButton)
            compare(root.lastMenu, null)
        }

        function test_tenThousandRowsBuildOnlyWhatShows() {
            const t = createTemporaryObject(tableComponent, root, { items: rows(10000) })
            compare(t.count, 10000)
            tryVerify(() => rowsOf(t).length > 0, 20000)
            verify(rowsOf(t).length < 40, "built " + rowsOf(t).length)
            t.listView.positionViewAtEnd()
            tryVerify(() => rowsOf(t).some(r => r.index === 9999), 20000)
            verify(rowsOf(t).length < 40)
        }

        function test_newRowsKeepTheScrollHoverAndCurrentRow() {
            const model = rows(200)
            const t = createTemporaryObject(tableComponent, root, { items: model })
            tryVerify(() => rowsOf(t).length > 0, 20000)
            t.listView.contentY = 3000
            mouseMove(t, 200, 250)
            tryVerify(() => rowsOf(t).some(r => r.hovering), 20000)
            const hovered = rowsOf(t).find(r => r.hovering)
            const index = hovered.index
            verify(index > 40, "scrolled down to row " + index)
            t.listView.currentIndex = index
            compare(t.listView.contentY, 3000)

            // The next poll: the same 200 rows, one field of the hovered one changed.
            const next = rowList(200)
            next[index].jobs = 9999
            model.setRows(next)

            compare(t.listView.contentY, 3000)
            compare(t.listView.currentIndex, index)
            const now = rowsOf(t).find(r => r.index === index)
            verify(now === hovered, "the row's delegate stays")
            verify(now.hovering, "and stays under the pointer")
            const jobs = kids(now.children[0]).filter(c => c.modelData !== undefined)
                .find(c => c.modelData.id === "jobs")
            compare(jobs.cell.text, "9999")
        }

        function test_compactBelow620() {
            const p = createTemporaryObject(pageComponent, root, { width: 900, height: 619 })
            tryCompare(p, "compact", true, 20000)
            compare(p.children[0].children[0].children[0].font.pixelSize, 26)
            p.height = 620
            tryCompare(p, "compact", false, 20000)
            compare(p.children[0].children[0].children[0].font.pixelSize, 34)
            const button = p.actions[0]
            compare(button.controlSize, Kit.Small)
            compare(button.font.pixelSize, 11)
        }

        function test_chips() {
            const c = createTemporaryObject(chipsComponent, root)
            const chips = kids(c).filter(x => x.selected !== undefined)
            compare(chips.length, 3)
            verify(chips.every(x => !x.selected), "a selection no chip has")
            compare(chips[1].Accessible.name, "Busy, 3")
            mouseClick(chips[2])
            compare(c.choices, ["idle"], "a click tells the owner")
            compare(c.selection, "none", "and leaves the selection to it")
            c.current = "idle"
            verify(chips[2].selected)
            compare(chips[2].color, Theme.foreground)
            mouseClick(chips[1])
            c.current = c.choices[c.choices.length - 1]
            verify(chips[1].selected && !chips[2].selected, "the owner's binding still holds")

            // Tab reaches the chips; arrows move between them; Space and Return choose.
            c.choices = []
            c.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            verify(chips[0].activeFocus)
            verify(chips[0].children[0].shown, "the focus ring")
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_Right)
            verify(chips[1].activeFocus)
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Left)
            keyClick(Qt.Key_Left)
            verify(chips[0].activeFocus, "the first chip stays at the start")
            compare(c.choices, ["all", "busy"])
            compare(c.selection, "busy")

            // New counts change the chips in place: focus and items stay.
            c.model.rows = [{ filter: "all", title: "All", count: 5 }, { filter: "busy", title: "Busy", count: 1 },
                            { filter: "idle", title: "Idle", count: 4 }]
            const after = kids(c).filter(x => x.selected !== undefined)
            verify(after.length === 3 && after.every((x, i) => x === chips[i]), "the same chips")
            compare(chips[1].Accessible.name, "Busy, 1")
            verify(chips[0].activeFocus)
            const none = createTemporaryObject(chipsComponent, root)
            none.model.rows = []
            tryCompare(none, "implicitWidth", 0, 20000)
        }

        function test_footerStates() {
            const f = createTemporaryObject(footerComponent, root)
            compare(f.implicitHeight, 18)
            f.fallback = "Runners recycle after every job."
            const fallbackText = f.children[3]
            verify(fallbackText.visible)
            compare(fallbackText.color, Theme.faint)
            f.hasNote = true
            f.noteText = "Could not pause: connection refused"
            f.noteIsError = true
            verify(f.children[0].visible, "the error symbol")
            compare(f.children[1].color, Theme.foreground)
            verify(!fallbackText.visible)
            f.noteIsError = false
            verify(!f.children[0].visible)
            compare(f.children[1].color, Theme.muted)
            let dismissed = 0
            f.dismissed.connect(() => dismissed++)
            mouseClick(f.children[2])
            compare(dismissed, 1)
        }

        function test_cardsOfARowShareTheirHeight() {
            const r = createTemporaryObject(cardRow, root)
            const cards = kids(r).filter(c => c.tooltip !== undefined)
            tryVerify(() => cards[0].height > 0, 20000)
            compare(cards[0].height, cards[1].height)
            compare(cards[0].tooltip, "Slots")
            compare(cards[1].tooltip, "Memory: 3.2 GB \u2014 of 16")
            compare(cards[0].Accessible.name, "Slots 4", "label and value read as one")
            compare(cards[1].Accessible.name, "Memory 3.2 GB, of 16")
        }

        function test_inlineActionOpacity() {
            const b = createTemporaryObject(inlineAction, root)
            compare(b.contentItem.color.a, 1)
            mousePress(b)
            fuzzyCompare(b.contentItem.color.a, 0.55, 0.01)
            mouseRelease(b)
            b.enabled = false
            fuzzyCompare(b.contentItem.color.a, 0.35, 0.01)
            verify(!b.contentItem.font.underline)
        }

        function test_commandRowCopies() {
            const r = createTemporaryObject(commandRow, root)
            const button = r.children[0].children[2]
            compare(button.text, "Copy")
            mouseClick(button)
            compare(button.text, "Copied")
            mouseClick(button)
            compare(button.text, "Copied")
        }

        function test_spinnerLineWidth() {
            const s = createTemporaryObject(spinner, root, { size: 7 })
            compare(s.lineWidth, 1.5)
            s.size = 28
            compare(s.lineWidth, 4)
            verify(s.Accessible.ignored)
        }

        function test_twoLineTooltip() {
            const c = createTemporaryObject(twoLine, root)
            compare(c.tooltip, "studio-1")
            c.secondary = ""
            compare(c.tooltip, "studio-1\n")
            verify(!c.children[1].visible)
            c.secondary = "up 3m"
            verify(c.children[1].visible)
        }

        // Slot names are monospaced; other primary lines and every second line are not.
        function test_twoLineMono() {
            verify(Theme.monoFamily !== Theme.textFamily)
            const c = createTemporaryObject(twoLine, root, { secondary: "up 3m" })
            compare(c.children[0].font.family, Theme.textFamily)
            c.mono = true
            compare(c.children[0].font.family, Theme.monoFamily)
            compare(c.children[1].font.family, Theme.textFamily)
        }
    }
}
