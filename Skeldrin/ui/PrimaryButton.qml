import QtQuick
import QtQuick.Templates as T
import Skeldrin

// The filled button for the main action of a view.
T.Button {
    id: control
    property int controlSize: Kit.Regular
    property string symbol
    // The focus ring follows keyboard focus; a gallery may show it.
    property bool focusRingShown: visualFocus
    readonly property var metrics: Kit.button(controlSize)

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    leftPadding: metrics.horizontalPadding
    rightPadding: metrics.horizontalPadding
    topPadding: metrics.verticalPadding
    bottomPadding: metrics.verticalPadding
    focusPolicy: Qt.StrongFocus
    scale: down && enabled ? 0.98 : 1
    Behavior on scale { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }

    font.family: Theme.monoFamily
    font.pixelSize: metrics.fontSize
    font.weight: Font.DemiBold

    contentItem: ButtonLabel {
        text: control.text
        symbol: control.symbol
        font: control.font
        color: control.enabled ? Theme.onForeground : Theme.faint
    }
    background: Rectangle {
        radius: control.metrics.radius
        color: control.enabled ? Theme.foreground : Theme.subtleFill
        opacity: control.enabled && control.down ? 0.8 : 1
        border.width: 1
        border.color: control.enabled ? "transparent" : Theme.border
        Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        FocusRing {
            shown: control.focusRingShown
            controlRadius: control.metrics.radius
        }
    }
    Accessible.role: Accessible.Button
    Accessible.name: text
}
