import QtQuick
import QtQuick.Controls
import Skeldrin

// The app's one table: a header of column titles, a rule, then striped rows that light up under
// the pointer (built only as they scroll into view), or an empty state. The columns' widths come
// from the column solver for every width the table is given.
Item {
    id: table
    // [{id, title, min, flex, hidePriority, trailing}] in display order.
    property var columns: []
    // The rows: a list or a model.
    property var items: []
    // {title, symbol, message}, shown when there are no rows.
    property var emptyState: ({ title: "", symbol: "", message: "" })
    // Builds one cell; it gets `rowData` (the item) and `columnId` set.
    property Component cell
    // Builds a row's context menu (a Menu); it gets `rowData` set. None: rows have no menu.
    property Component menu: null

    // The row's context menu, built for its item, gone once closed.
    function openMenu(row, rowData) {
        const menu = table.menu.createObject(row, { rowData: rowData })
        menu.closed.connect(function () { menu.destroy() })
        menu.popup()
    }

    readonly property real spacing: 16
    readonly property real inset: 12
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
            topPadding: 7
            bottomPadding: 7
            spacing: table.spacing
            Repeater {
                model: table.shown
                Text {
                    required property var modelData
                    required property int index
                    width: table.widths[index] ?? 0
                    text: modelData.title
                    horizontalAlignment: modelData.trailing ? Text.AlignRight : Text.AlignLeft
                    font.family: Theme.textFamily
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    color: Theme.muted
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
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
        spacing: 2
        topMargin: 4
        bottomMargin: 4
        model: table.items
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        Accessible.role: Accessible.Table

        delegate: Rectangle {
            id: row
            required property int index
            required property var modelData
            readonly property bool striped: index % 2 === 1
            readonly property bool hovering: hover.hovered
            width: ListView.view.width
            height: Math.max(52, cells.implicitHeight + 18)
            radius: 8
            color: hovering ? Theme.subtleFill : striped ? Theme.rowAlt : "transparent"

            HoverHandler { id: hover }
            TapHandler {
                acceptedButtons: Qt.RightButton
                enabled: table.menu !== null
                onTapped: table.openMenu(row, row.modelData)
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
                        width: table.widths[index] ?? 0
                        height: loader.item ? loader.item.implicitHeight : 0
                        anchors.verticalCenter: parent.verticalCenter
                        Loader {
                            id: loader
                            sourceComponent: table.cell
                            // Leading cells take the column; trailing ones keep their size at its end.
                            width: slot.modelData.trailing ? Math.min(implicitWidth, slot.width) : slot.width
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.right: slot.modelData.trailing ? parent.right : undefined
                            anchors.left: slot.modelData.trailing ? undefined : parent.left
                            onLoaded: {
                                item.rowData = Qt.binding(() => row.modelData)
                                item.columnId = slot.modelData.id
                            }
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
            spacing: 8
            SymbolIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                symbol: table.emptyState.symbol
                color: Theme.faint
                size: 26
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: table.emptyState.title
                font.family: Theme.textFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.foreground
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: table.emptyState.message
                font.family: Theme.textFamily
                font.pixelSize: 12
                color: Theme.muted
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }
    }
}
