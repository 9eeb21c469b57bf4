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

    readonly property real horizontalPadding: compact ? Theme.spacingXL : Theme.spacing2XL
    readonly property real verticalPadding: compact ? Theme.spacingL : Theme.spacingXL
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
        spacing: card.compact ? Theme.spacingXS : Theme.spacingS

        BodyText {
            text: card.label
            Layout.fillWidth: true
            font.pixelSize: Theme.labelSize
            font.weight: Font.DemiBold
            font.letterSpacing: 0.8
            font.capitalization: Font.AllUppercase
            color: Theme.muted
            maximumLineCount: 1
            Accessible.ignored: true
        }
        RowLayout {
            spacing: Theme.spacingXS
            Layout.fillWidth: true
            FigureText {
                id: valueText
                text: card.value
                Layout.alignment: Qt.AlignBaseline
                Layout.fillWidth: unitText.visible ? false : true
                Layout.maximumWidth: body.width - (unitText.visible ? unitText.implicitWidth + 4 : 0)
                font.pixelSize: card.compact ? Theme.compactFigureSize : Theme.figureSize
                color: card.tone
                // Shrinks to 0.7 of its size before it truncates.
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: Math.floor(font.pixelSize * 0.7)
                maximumLineCount: 1
                Accessible.ignored: true
            }
            BodyText {
                id: unitText
                visible: card.unit !== null && card.unit !== undefined
                text: visible ? card.unit : ""
                Layout.alignment: Qt.AlignBaseline
                font.pixelSize: Theme.smallSize
                color: Theme.muted
                Accessible.ignored: true
            }
            Item { Layout.fillWidth: unitText.visible; implicitWidth: 0 }
        }
        ThinBar {
            visible: card.progress !== null && card.progress !== undefined
            value: visible ? card.progress : 0
            barHeight: 4
            tone: Theme.foreground
            Layout.fillWidth: true
            Layout.topMargin: Theme.spacing2XS
            Layout.bottomMargin: Theme.spacing2XS
        }
        CaptionText {
            visible: card.caption !== null && card.caption !== undefined
            text: visible ? card.caption : ""
            Layout.fillWidth: true
            maximumLineCount: 1
            Accessible.ignored: true
        }
    }

    readonly property string tooltip: Fmt.statCardTooltip(label, value, unit, caption)
    HoverHandler { id: hover }
    ToolTipText { text: card.tooltip; shown: hover.hovered }
    // One element of label and value, so a screen reader says "Busy 3".
    Accessible.role: Accessible.StaticText
    Accessible.name: Fmt.statCardAccessibleName(label, value, unit, caption)
}
