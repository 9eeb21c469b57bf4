import QtQuick
import QtQuick.Layouts
import Skeldrin

// One labelled figure in a card, with an optional unit, bar and caption.
Rectangle {
    id: card
    property string label
    property string value
    property var unit: null
    property var caption: null
    property var progress: null
    property color tone: Theme.foreground
    property bool compact: false

    readonly property real horizontalPadding: compact ? 12 : 14
    readonly property real verticalPadding: compact ? 10 : 12
    implicitWidth: body.implicitWidth + 2 * horizontalPadding
    implicitHeight: body.implicitHeight + 2 * verticalPadding
    Layout.fillWidth: true
    Layout.fillHeight: true
    radius: Theme.cardRadius
    color: Theme.cardFill
    border.width: 1
    border.color: Theme.border

    ColumnLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: card.horizontalPadding
        anchors.rightMargin: card.horizontalPadding
        anchors.topMargin: card.verticalPadding
        spacing: card.compact ? 4 : 6

        Text {
            text: card.label
            Layout.fillWidth: true
            font.family: Theme.textFamily
            font.pixelSize: 10
            font.weight: Font.DemiBold
            font.letterSpacing: 0.8
            font.capitalization: Font.AllUppercase
            color: Theme.muted
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        RowLayout {
            spacing: 4
            Layout.fillWidth: true
            Text {
                id: valueText
                text: card.value
                Layout.alignment: Qt.AlignBaseline
                Layout.fillWidth: unitText.visible ? false : true
                Layout.maximumWidth: body.width - (unitText.visible ? unitText.implicitWidth + 4 : 0)
                font.family: Theme.monoFamily
                font.pixelSize: card.compact ? 20 : 24
                font.weight: Font.DemiBold
                color: card.tone
                // Shrinks to 0.7 of its size before it truncates.
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: Math.floor(font.pixelSize * 0.7)
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                id: unitText
                visible: card.unit !== null && card.unit !== undefined
                text: visible ? card.unit : ""
                Layout.alignment: Qt.AlignBaseline
                font.family: Theme.textFamily
                font.pixelSize: 12
                color: Theme.muted
            }
            Item { Layout.fillWidth: unitText.visible; implicitWidth: 0 }
        }
        ThinBar {
            visible: card.progress !== null && card.progress !== undefined
            value: visible ? card.progress : 0
            barHeight: 4
            tone: Theme.foreground
            Layout.fillWidth: true
            Layout.topMargin: 2
            Layout.bottomMargin: 2
        }
        Text {
            visible: card.caption !== null && card.caption !== undefined
            text: visible ? card.caption : ""
            Layout.fillWidth: true
            font.family: Theme.textFamily
            font.pixelSize: 11
            color: Theme.muted
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }

    readonly property string tooltip: Fmt.statCardTooltip(label, value, unit, caption)
    HoverHandler { id: hover }
    ToolTipText { text: card.tooltip; shown: hover.hovered }
    Accessible.role: Accessible.StaticText
    Accessible.name: tooltip
}
