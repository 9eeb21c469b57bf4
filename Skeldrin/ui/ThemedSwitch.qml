import QtQuick
import QtQuick.Templates as T
import Skeldrin

// An on/off switch with its label at the leading edge and the track at the trailing edge, as a
// row of a form.
T.Switch {
    id: control
    property bool focusRingShown: visualFocus

    implicitWidth: implicitContentWidth + spacing + implicitIndicatorWidth + leftPadding + rightPadding
    implicitHeight: Math.max(implicitContentHeight, implicitIndicatorHeight) + topPadding + bottomPadding
    padding: 0
    spacing: Theme.spacingXL
    focusPolicy: Qt.StrongFocus

    indicator: Rectangle {
        implicitWidth: 34
        implicitHeight: 20
        x: control.width - width - control.rightPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? Theme.foreground : Theme.alpha(Theme.foreground, 0.2)
        border.width: 0
        opacity: control.enabled ? 1 : 0.5
        Behavior on color { ColorAnimation { duration: 120 } }

        Rectangle {
            width: parent.height - 6
            height: width
            radius: width / 2
            y: 3
            x: control.checked ? parent.width - width - 3 : 3
            // Off, the knob stands out from the track in either theme.
            color: control.checked ? Theme.onForeground : Theme.dark ? Theme.muted : Theme.surface
            Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
        FocusRing {
            shown: control.focusRingShown
            controlRadius: parent.radius
        }
    }
    contentItem: BodyText {
        text: control.text
        rightPadding: control.indicator.width + control.spacing
        verticalAlignment: Text.AlignVCenter
        opacity: control.enabled ? 1 : 0.5
        Accessible.ignored: true
    }
    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: checked
}
