pragma ComponentBehavior: Bound
import QtQuick
import Skeldrin

// One card per target with its busy, idle and queued counts; a click narrows the page's table
// to that target, a click on the selected card shows every target again. The page owns the
// selection: `chosen` tells it which card was clicked. The cards are keyed by target, so a poll
// changes the counts of the cards that stay.
Flickable {
    id: strip
    // Rows of key, target, counts, warning, tooltip and selected.
    property KeyedListModel cards: null
    signal chosen(string key)

    implicitHeight: row.implicitHeight
    contentWidth: row.implicitWidth
    contentHeight: row.implicitHeight
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Row {
        id: row
        spacing: Theme.spacingM
        topPadding: 1  // no-token: a hairline of room inside the strip's clip
        bottomPadding: 1  // no-token: a hairline of room inside the strip's clip
        Repeater {
            model: strip.cards
            Rectangle {
                id: card
                // The card's roles, updated in place when its entry changes.
                required property var model
                readonly property bool selected: card.model.selected
                width: Math.max(150, content.implicitWidth + 20)
                height: content.implicitHeight + 14
                radius: Theme.radius
                color: selected ? Theme.subtleFill : Theme.surface
                border.width: 1
                border.color: selected ? Theme.alpha(Theme.foreground, 0.5) : Theme.border
                Column {
                    id: content
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3  // no-token: the card's two lines set close
                    Row {
                        spacing: Theme.spacingS
                        SymbolIcon {
                            visible: card.model.warning
                            symbol: "exclamationmark.triangle.fill"
                            color: Theme.warning
                            size: 10
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        MonoText {
                            text: card.model.target
                            // Long targets keep both ends.
                            width: Math.min(implicitWidth, 260)
                            elide: Text.ElideMiddle
                            font.weight: Font.Medium
                            maximumLineCount: 1
                            anchors.verticalCenter: parent.verticalCenter
                            Accessible.ignored: true
                        }
                    }
                    MonoText {
                        text: card.model.counts
                        font.pixelSize: Theme.captionSize
                        color: Theme.muted
                        Accessible.ignored: true
                    }
                }
                HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
                TapHandler { onTapped: strip.chosen(card.model.key) }
                ToolTipText { text: card.model.tooltip; shown: hover.hovered }
                Accessible.role: Accessible.Button
                Accessible.name: card.model.target
                Accessible.description: card.model.counts
                Accessible.checkable: true
                Accessible.checked: card.selected
                Accessible.onPressAction: strip.chosen(card.model.key)
            }
        }
    }
}
