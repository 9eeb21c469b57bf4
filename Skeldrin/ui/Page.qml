import QtQuick
import QtQuick.Layouts
import Skeldrin

// The frame of every fleet page: header, stat cards, the actions row with the updated line,
// filters, the content filling the rest, and the footer. Below 620 points of height the whole
// page turns compact.
Item {
    id: page
    property string title
    property string subtitle
    property var footerFallback: null
    // The app's FleetModel, for the updated line.
    property var fleet: null
    // Builds the stat-card row; it gets `compact` set.
    property Component stats: null
    property alias actions: actionsSlot.data
    property alias filters: filtersSlot.data
    default property alias content: contentSlot.data
    // The last action's note: the footer shows it until dismissed.
    property bool hasNote: false
    property string noteText
    property bool noteIsError: false
    signal noteDismissed()

    readonly property bool compact: Fmt.compact(height)
    readonly property var gaps: Fmt.pageSpacing(compact)

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: page.gaps.sides
        anchors.rightMargin: page.gaps.sides
        anchors.topMargin: page.gaps.top
        anchors.bottomMargin: page.gaps.bottom
        spacing: 0

        PageHeader {
            title: page.title
            subtitle: page.subtitle
            compact: page.compact
            Layout.fillWidth: true
        }
        Loader {
            id: statsLoader
            active: page.stats !== null
            sourceComponent: page.stats
            Layout.fillWidth: true
            Layout.topMargin: page.gaps.stats
            Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
            onLoaded: item.compact = Qt.binding(() => page.compact)
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: page.gaps.actions
            spacing: Theme.spacingL
            UpdatedLine {
                fleet: page.fleet
                Layout.alignment: Qt.AlignVCenter
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 12 }
            Row {
                id: actionsSlot
                spacing: Theme.spacingL
                Layout.alignment: Qt.AlignVCenter
                // The page's buttons take the small size.
                onChildrenChanged: {
                    for (let i = 0; i < children.length; ++i) {
                        if (children[i].controlSize !== undefined) children[i].controlSize = Kit.Small
                    }
                }
            }
        }
        Item {
            id: filtersSlot
            Layout.fillWidth: true
            Layout.topMargin: page.gaps.filters
            implicitHeight: childrenRect.height
        }
        Item {
            id: contentSlot
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: page.gaps.content
            // The content takes all of it; a table scrolls itself.
            onChildrenChanged: {
                for (let i = 0; i < children.length; ++i) {
                    const child = children[i]
                    child.width = Qt.binding(() => contentSlot.width)
                    child.height = Qt.binding(() => contentSlot.height)
                }
            }
        }
        PageFooter {
            Layout.fillWidth: true
            Layout.topMargin: page.gaps.footer
            hasNote: page.hasNote
            noteText: page.noteText
            noteIsError: page.noteIsError
            fallback: page.footerFallback
            onDismissed: page.noteDismissed()
        }
    }
}
