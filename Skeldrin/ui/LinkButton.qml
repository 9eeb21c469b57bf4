import QtQuick
import QtQuick.Templates as T
import Skeldrin

// A button that looks like an underlined text link in the font around it; keyboard focus shows a
// soft chip behind it instead of a ring.
T.Button {
    id: control
    property bool focusRingShown: visualFocus
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight
    leftPadding: 2
    rightPadding: 2
    topPadding: 0
    bottomPadding: 0
    focusPolicy: Qt.StrongFocus
    font.family: Theme.textFamily
    font.pixelSize: 13
    contentItem: Text {
        text: control.text
        font.family: control.font.family
        font.pixelSize: control.font.pixelSize
        font.weight: control.font.weight
        font.underline: true
        color: Theme.alpha(Theme.foreground, control.down ? 0.6 : 1)
        textFormat: Text.PlainText
    }
    background: Rectangle {
        radius: 3
        color: Theme.subtleFill
        opacity: control.focusRingShown ? 1 : 0
    }
    Accessible.role: Accessible.Link
    Accessible.name: text
}
