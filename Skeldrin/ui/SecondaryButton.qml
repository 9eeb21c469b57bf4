import QtQuick
import QtQuick.Templates as T
import Skeldrin

// The bordered button on the surface colour, for the other actions.
T.Button {
    id: control
    property int controlSize: Kit.Regular
    property string symbol
    property bool focusRingShown: visualFocus
    readonly property var metrics: Kit.button(controlSize)

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    leftPadding: metrics.horizontalPadding
    rightPadding: metrics.horizontalPadding
    topPadding: metrics.verticalPadding
    bottomPadding: metrics.verticalPadding
    focusPolicy: Qt.StrongFocus

    font.family: Theme.monoFamily
    font.pixelSize: metrics.fontSize
    font.weight: Font.Medium

    contentItem: ButtonLabel {
        text: control.text
        symbol: control.symbol
        font: control.font
        color: Theme.foreground
        opacity: control.enabled ? 1 : 0.4
    }
    background: Rectangle {
        radius: control.metrics.radius
        color: control.down && control.enabled ? Theme.subtleFill : Theme.surface
        border.width: 1
        border.color: Theme.border
        FocusRing {
            shown: control.focusRingShown
            controlRadius: control.metrics.radius
        }
    }
    Accessible.role: Accessible.Button
    Accessible.name: text
}
