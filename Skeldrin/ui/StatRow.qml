pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Skeldrin

// Stat cards side by side, all as tall as the tallest: a card for each entry of `cards`, then
// the cards declared inside. The entries are kept by label, so a new list changes the figures of
// the cards that stay instead of making every card again.
RowLayout {
    id: statRow
    // [{label, value, unit, caption, progress}]; a missing unit, caption or progress shows none.
    property var cards: []
    property bool compact: false

    spacing: Theme.spacingXL
    Layout.fillWidth: true

    Repeater {
        model: KeyedRowsModel {
            roles: ["label", "value", "unit", "caption", "progress"]
            keyRole: "label"
            rows: statRow.cards
        }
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
