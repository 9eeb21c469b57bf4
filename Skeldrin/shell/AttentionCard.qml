pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Skeldrin

// The warning-tinted card of what the fleet needs from the user: the first item, or all of them,
// each with its one button, and every item's details on request.
Rectangle {
    id: card
    // [{id, title, detail, action}], action "openFleetSettings" or "showRunners" or missing.
    property var items: []
    signal openSettings()
    signal showRunners()
    readonly property AttentionCardModel model: AttentionCardModel { items: card.items }

    // Only a change of the shown rows glides; the details appear at once.
    property bool glide: false
    // Titles and the buttons under them start after the dot and its gap.
    readonly property real dotSize: 7
    readonly property real textInset: dotSize + Theme.spacingM
    onItemsChanged: glide = false

    implicitWidth: column.implicitWidth + 28
    implicitHeight: column.implicitHeight + 20
    radius: Theme.cardRadius
    color: Theme.alpha(Theme.warning, 0.06)
    border.width: 1
    border.color: Theme.alpha(Theme.warning, 0.28)
    clip: true

    Behavior on implicitHeight {
        enabled: card.glide
        NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
    }

    Connections {
        target: card.model
        function onOpenSettings() { card.openSettings() }
        function onShowRunners() { card.showRunners() }
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: Theme.spacing2XL
        anchors.rightMargin: Theme.spacing2XL
        anchors.topMargin: Theme.spacingL
        spacing: Theme.spacingM

        Repeater {
            model: card.model.rows
            delegate: Item {
                id: row
                required property var modelData
                readonly property real lineHeight: titleMetrics.height
                Layout.fillWidth: true
                implicitWidth: card.textInset + title.implicitWidth + Theme.spacingM + (button.visible ? button.implicitWidth : 0)
                implicitHeight: Math.max(title.y + title.height, button.visible ? button.y + button.height : 0)

                FontMetrics {
                    id: titleMetrics
                    font: title.font
                }
                StatusDot {
                    size: card.dotSize
                    color: Theme.warning
                    y: title.y + title.baselineOffset - titleMetrics.xHeight * 0.6 - size / 2
                }
                BodyText {
                    id: title
                    x: card.textInset
                    // The first line sits level with the button's label.
                    y: button.visible ? Math.max(0, (button.height - row.lineHeight) / 2) : 0
                    width: row.width - x - (button.visible ? button.width + Theme.spacingM : Theme.spacingM)
                    text: row.modelData.title
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    HoverHandler { id: hover }
                    ToolTipText { text: row.modelData.tooltip; shown: hover.hovered }
                }
                SecondaryButton {
                    id: button
                    objectName: "action:" + row.modelData.id
                    visible: row.modelData.actionTitle !== ""
                    x: row.width - width
                    y: Math.max(0, row.lineHeight / 2 + title.y - height / 2)
                    text: row.modelData.actionTitle
                    controlSize: Kit.Small
                    onClicked: card.model.trigger(row.modelData.id)
                }
            }
        }

        TextEdit {
            id: details
            objectName: "details"
            visible: card.model.showsDetails
            Layout.fillWidth: true
            // At most six lines show.
            Layout.maximumHeight: detailsMetrics.lineSpacing * 6
            clip: true
            text: card.model.detailsText
            font: Theme.font(Theme.captionSize, Font.Normal, true)
            color: Theme.muted
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            selectionColor: Theme.alpha(Theme.foreground, 0.2)
            selectedTextColor: Theme.foreground
            textFormat: TextEdit.PlainText
            // Read-only: a screen reader says it as text, not as a field to type in.
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            FontMetrics {
                id: detailsMetrics
                font: details.font
            }
        }

        RowLayout {
            visible: card.model.showsMoreButton || card.model.showsDetailsButton
            Layout.leftMargin: card.textInset
            spacing: Theme.spacing2XL
            InlineActionButton {
                objectName: "more"
                visible: card.model.showsMoreButton
                text: card.model.moreButtonTitle
                font.pixelSize: Theme.captionSize
                onClicked: {
                    card.glide = true
                    card.model.toggleExpanded()
                }
            }
            InlineActionButton {
                objectName: "detailsButton"
                visible: card.model.showsDetailsButton
                text: card.model.detailsButtonTitle
                font.pixelSize: Theme.captionSize
                onClicked: {
                    card.glide = false
                    card.model.toggleDetails()
                }
            }
            Item { Layout.fillWidth: true }
        }
    }
}
