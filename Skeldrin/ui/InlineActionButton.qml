import QtQuick
import QtQuick.Templates as T
import Skeldrin

// A small text button inside a row or card: underlined under the pointer.
T.Button {
    id: control
    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight + 8
    topPadding: Theme.spacingXS
    bottomPadding: Theme.spacingXS
    leftPadding: 0
    rightPadding: 0
    hoverEnabled: true
    font.family: Theme.textFamily
    font.pixelSize: Theme.smallSize
    font.weight: Font.Medium
    contentItem: Text {
        text: control.text
        font.family: control.font.family
        font.pixelSize: control.font.pixelSize
        font.weight: control.font.weight
        font.underline: control.hovered && control.enabled
        color: Theme.alpha(Theme.foreground, !control.enabled ? 0.35 : control.down ? 0.55 : 1)
        textFormat: Text.PlainText
    }
    // Where it is a stop of the Tab chain (a card's action), its focus shows.
    background: Item {
        FocusRing {
            shown: control.visualFocus
            controlRadius: 3
        }
    }
    Accessible.role: Accessible.Button
    Accessible.name: text
}
