import QtQuick
import QtQuick.Templates as T
import Skeldrin

// Bare muted text that darkens while pressed, for low-weight actions.
T.Button {
    id: control
    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    padding: 0
    font.family: Theme.monoFamily
    font.pixelSize: Theme.smallSize
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.down ? Theme.foreground : Theme.muted
        textFormat: Text.PlainText
    }
    background: null
    Accessible.role: Accessible.Button
    Accessible.name: text
}
