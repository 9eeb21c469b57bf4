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
    property var emptyState: ({ title: "", symbol: "", message: "" })
    // The cell of each column by its id ({name: nameCell, ...}); `cell` builds the rest. A cell
    // gets `rowData` (the row's roles) and `columnId` set.
    property var cells: ({})
    property Component cell: null
    // Builds a row's context menu (a Menu); it gets `rowData` set. None: rows have no menu.
    property Component menu: null

    // The row's context menu, built for its item, gone once closed or once the row leaves the
    // view (its item then serves another row).
    function openMenu(row, rowData) {
        const menu = table.menu.createObject(row, { rowData: rowData })
        menu.closed.connect(function () { menu.destroy() })
        row.openedMenu = menu
        menu.popup()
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
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        Accessible.role: Accessible.Table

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
            Accessible.role: Accessible.Row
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
