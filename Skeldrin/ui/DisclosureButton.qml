import QtQuick
import QtQuick.Templates as T
import Skeldrin

// The title of a part that folds away: a chevron that points down while it is open, and the
// text. `checked` is whether the part shows.
T.Button {
    id: control
    property bool focusRingShown: visualFocus

    checkable: true
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    padding: Theme.spacing2XS
    focusPolicy: Qt.StrongFocus
    font.family: Theme.textFamily
    font.pixelSize: Theme.bodySize

    contentItem: Row {
        spacing: Theme.spacingS
        SymbolIcon {
            symbol: "chevron.right"
            size: 12
            color: Theme.muted
            rotation: control.checked ? 90 : 0
            anchors.verticalCenter: parent.verticalCenter
        }
        BodyText {
            text: control.text
            font: control.font
            color: control.down ? Theme.muted : Theme.foreground
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
    }
    background: Rectangle {
        radius: 4
        color: "transparent"
        FocusRing {
            shown: control.focusRingShown
            controlRadius: 4
        }
    }
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: checked
}
