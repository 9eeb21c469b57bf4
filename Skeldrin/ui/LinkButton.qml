import QtQuick
import QtQuick.Templates as T
import Skeldrin

// A button that looks like an underlined text link in the theme's font (a caller may set its
// size), whatever font the controls around it have; keyboard focus shows a soft chip behind it
// instead of a ring.
T.Button {
    id: control
    property bool focusRingShown: visualFocus
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight
    leftPadding: Theme.spacing2XS
    rightPadding: Theme.spacing2XS
    topPadding: 0
    bottomPadding: 0
    focusPolicy: Qt.StrongFocus
    font.pixelSize: Theme.bodySize
    contentItem: BodyText {
        text: control.text
        font.pixelSize: control.font.pixelSize
        font.underline: true
        color: Theme.alpha(Theme.foreground, control.down ? 0.6 : 1)
        elide: Text.ElideNone
        Accessible.ignored: true
    }
    background: Rectangle {
        radius: 3
        color: Theme.subtleFill
        opacity: control.focusRingShown ? 1 : 0
    }
    Accessible.role: Accessible.Link
    Accessible.name: text
}
