pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Skeldrin

// The app's one table: a header of column titles, a rule, then striped rows that light up under
// the pointer (built only as they scroll into view), or an empty state. The columns' widths come
// from the column solver for every width the table is given. The rows come from a keyed list
// model, which changes row by row: a poll keeps the scroll position, hover and current row.
Item {
    id: table
    // [{id, title, min, flex, hidePriority, trailing}] in display order.
    property var columns: []
    // The rows: a keyed list model, its roles read as `rowData.<role>` in the cells.
    property KeyedListModel items: null
    // {title, symbol, message}, shown when there are no rows.
    property emptyState emptyState
    // The cell of each column by its id ({name: nameCell, ...}); `cell` builds the rest. A cell
    // gets `rowData` (the row's roles) and `columnId` set.
    property var cells: ({})
    property Component cell: null
    // Builds a row's context menu (a Menu); it gets `rowData` set. None: rows have no menu.
    property Component menu: null
    // A row's name for assistive technology, from its roles.
    property var rowName: function (rowData) { return "" }
    // Return or Space on the current row: the page runs the row's main action.
    signal activated(var rowData)

    // The row's context menu, built for its item, gone once closed or once the row leaves the
    // view (its item then serves another row).
    function openMenu(row, rowData) {
        makeMenu(row, rowData).popup()
    }
    // The same from the keyboard: under the row's first column with its first entry
    // highlighted, so Return runs it; the focus comes back to the row once it closes.
    function openMenuFromKeyboard(row, rowData) {
        const menu = makeMenu(row, rowData)
        menu.popup(row, table.inset, row.height)
        menu.currentIndex = 0
    }
    function makeMenu(row, rowData) {
        const menu = table.menu.createObject(row, { rowData: rowData })
        menu.closed.connect(function () { menu.destroy() })
        row.openedMenu = menu
        return menu
    }

    readonly property real spacing: Theme.spacing3XL
    readonly property real inset: Theme.spacingXL
    // The solver's answer for this width. Rows and header are rebuilt only when the set of shown
    // columns changes; a new width only moves them.
    readonly property var layout: Fmt.columns(columns, Math.max(0, width - 2 * inset), spacing)
    property var shown: []
    property var widths: []
    property string shownKey
    onLayoutChanged: {
        const key = layout.map(c => c.id + (c.trailing ? ">" : "<") + c.title).join("\u0001")
        if (key !== shownKey || shown.length !== layout.length) {
            shownKey = key
            shown = layout
        }
        widths = layout.map(c => c.width)
    }
    readonly property int count: list.count
    property alias listView: list

    Column {
        id: top
        width: parent.width
        Row {
            id: header
            x: table.inset
            topPadding: Theme.spacingS
            bottomPadding: Theme.spacingS
            spacing: table.spacing
            Repeater {
                model: table.shown
                CaptionText {
                    required property var modelData
                    required property int index
                    width: table.widths[index] ?? 0
                    text: modelData.title
                    horizontalAlignment: modelData.trailing ? Text.AlignRight : Text.AlignLeft
                    font.weight: Font.Medium
                    maximumLineCount: 1
                    Accessible.role: Accessible.ColumnHeader
                    Accessible.name: modelData.title
                }
            }
        }
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.border
        }
    }

    ListView {
        id: list
        anchors.top: top.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: count > 0
        clip: true
        spacing: Theme.spacing2XS
        topMargin: Theme.spacingXS
        bottomMargin: Theme.spacingXS
        model: table.items
        boundsBehavior: Flickable.StopAtBounds
        // A row that leaves the view keeps its item for the next row that comes in, cells and
        // all: a poll that brings new rows in at the top changes texts instead of making rows.
        reuseItems: true
        // The table has no highlight. Following the current row would still animate a highlight
        // at 400 px/s whenever rows come in above it, drawing every frame for seconds.
        highlightFollowsCurrentItem: false
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        Accessible.role: Accessible.Table
        // The table is one stop of the Tab chain: its current row takes the focus, the arrows
        // move it, and the cells' buttons are reached through the row's keys and menu.
        activeFocusOnTab: true
        keyNavigationEnabled: true
        onCurrentIndexChanged: if (activeFocus) positionViewAtIndex(currentIndex, ListView.Contain)

        delegate: Rectangle {
            id: row
            required property int index
            // The row's roles, updated in place when the row changes.
            required property var model
            readonly property bool striped: index % 2 === 1
            readonly property bool hovering: hover.hovered
            property Menu openedMenu: null
            // A pooled row is only culled: hidden, so assistive technology no longer reads it.
            property bool pooled: false
            visible: !pooled
            width: ListView.view.width
            height: Math.max(52, cells.implicitHeight + 18)
            radius: 8
            color: hovering ? Theme.subtleFill : striped ? Theme.rowAlt : "transparent"

            ListView.onPooled: {
                pooled = true
                if (openedMenu) openedMenu.close()
            }
            ListView.onReused: pooled = false

            // The current row holds the table's focus; a row has it only by the keyboard (a
            // click never focuses the table), so its ring shows for the keyboard alone.
            focus: ListView.isCurrentItem
            Keys.onPressed: event => {
                switch (event.key) {
                case Qt.Key_Return:
                case Qt.Key_Enter:
                case Qt.Key_Space:
                    if ((event.modifiers & ~Qt.KeypadModifier) !== Qt.NoModifier) return
                    table.activated(row.model)
                    event.accepted = true
                    return
                case Qt.Key_Menu:
                case Qt.Key_F10:
                    if (event.key === Qt.Key_F10 && event.modifiers !== Qt.ShiftModifier) return
                    if (table.menu === null) return
                    table.openMenuFromKeyboard(row, row.model)
                    event.accepted = true
                    return
                }
            }
            HoverHandler { id: hover }
            TapHandler {
                acceptedButtons: Qt.RightButton
                enabled: table.menu !== null
                onTapped: table.openMenu(row, row.model)
            }
            Row {
                id: cells
                x: table.inset
                anchors.verticalCenter: parent.verticalCenter
                spacing: table.spacing
                Repeater {
                    model: table.shown
                    Item {
                        id: slot
                        required property var modelData
                        required property int index
                        // The cell, made with its row and column already set. The row's roles
                        // object stays the same for the row's life, its values change in place.
                        property Item cell: null
                        width: table.widths[index] ?? 0
                        height: cell ? cell.implicitHeight : 0
                        // By id: a bound delegate's first bindings run before it has its parent.
                        anchors.verticalCenter: cells.verticalCenter
                        Component.onCompleted: {
                            const component = table.cells[modelData.id] ?? table.cell
                            if (!component) return
                            const made = component.createObject(slot, { rowData: row.model, columnId: modelData.id })
                            // Leading cells take the column; trailing ones keep their size at its end.
                            // (Set on change, not bound: a text's implicit width follows its width.)
                            const trailing = modelData.trailing === true
                            const fit = () => { made.width = trailing ? Math.min(made.implicitWidth, slot.width) : slot.width }
                            fit()
                            made.implicitWidthChanged.connect(fit)
                            slot.widthChanged.connect(fit)
                            made.anchors.verticalCenter = slot.verticalCenter
                            if (trailing) made.anchors.right = slot.right
                            else made.anchors.left = slot.left
                            cell = made
                        }
                    }
                }
            }
            // After the cells, which are the row's first child.
            FocusRing {
                anchors.margins: 1  // no-token: the ring drawn just inside the row
                shown: row.activeFocus
                controlRadius: row.radius - 3
            }
            Accessible.role: Accessible.Row
            Accessible.name: table.rowName.call(table, row.model)
            Accessible.focusable: true
            Accessible.focused: row.activeFocus
        }
    }

    Item {
        anchors.top: top.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: list.count === 0
        Column {
            anchors.centerIn: parent
            width: Math.min(360, parent.width - 40)
            spacing: Theme.spacingM
            SymbolIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                symbol: table.emptyState.symbol
                color: Theme.faint
                size: 26
            }
            BodyText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: table.emptyState.title
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            BodyText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: table.emptyState.message
                font.pixelSize: Theme.smallSize
                color: Theme.muted
                wrapMode: Text.Wrap
            }
        }
    }
}
