pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Skeldrin

// Stat cards side by side, all as tall as the tallest: a card for each row of `cards`, then the
// cards declared inside. The rows are keyed by label, so a new list changes the figures of the
// cards that stay instead of making every card again.
RowLayout {
    id: statRow
    // Rows of label, value, unit, caption and progress; a null unit, caption or progress shows none.
    property KeyedListModel cards: null
    property bool compact: false

    spacing: Theme.spacingXL
    Layout.fillWidth: true

    Repeater {
        model: statRow.cards
        StatCard {
            // The card's roles, updated in place when its entry changes.
            required property var model
            label: model.label
            value: model.value
            unit: model.unit
            caption: model.caption
            progress: model.progress
            compact: statRow.compact
        }
    }
}
