import QtQuick
import Skeldrin

// The settings' compact switch: the track alone (its row shows the label, which `text` still
// gives to assistive technology). It shows `on` and tells a click or Space as `flipped`; what
// shows next is its owner's word, so a change refused or still pending leaves it as it was.
// Disabled, it is drawn faded and ignores clicks and keys. While its value is not `known` yet it
// keeps its place undrawn and idle, and shows its first value without sliding to it.
ThemedSwitch {
    id: control
    property bool on
    property bool known: true
    signal flipped(bool on)

    checked: on
    onToggled: {
        const wanted = checked
        checked = Qt.binding(() => control.on)
        if (control.known)
            flipped(wanted)
    }

    spacing: 0
    opacity: !known ? 0 : enabled ? 1 : 0.45
    focusPolicy: known ? Qt.StrongFocus : Qt.NoFocus
    Accessible.ignored: !known
    contentItem: Item {
        Accessible.ignored: true
    }
    indicator: Rectangle {
        implicitWidth: 34
        implicitHeight: 20
        x: control.width - width - control.rightPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? Theme.foreground : Theme.subtleFill
        border.width: control.checked ? 0 : 1
        border.color: Theme.border
        Behavior on color {
            enabled: control.known
            ColorAnimation { duration: 150; easing.type: Easing.OutCubic }
        }

        // The thumb, with a faint shadow half a point below it.
        Rectangle {
            width: parent.height - 5
            height: width
            radius: width / 2
            y: 3
            x: control.checked ? parent.width - width - 2.5 : 2.5
            color: Qt.rgba(0, 0, 0, 0.2)
            Behavior on x {
                enabled: control.known
                NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
            }

            Rectangle {
                anchors.fill: parent
                anchors.topMargin: -0.5  // no-token: the shadow's half point
                anchors.bottomMargin: 0.5  // no-token: the shadow's half point
                radius: width / 2
                color: control.checked ? Theme.background : Theme.faint
            }
        }
        FocusRing {
            shown: control.focusRingShown
            controlRadius: parent.radius
        }
    }
}
