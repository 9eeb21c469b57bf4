import QtQuick
import Skeldrin

// An indeterminate spinner: a three-quarter ring turning once a second.
Item {
    id: spinner
    property real size: 16
    property color color: Theme.muted
    property bool running: visible

    implicitWidth: size
    implicitHeight: size
    Canvas {
        id: ring
        anchors.fill: parent
        antialiasing: true
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const w = Math.max(1.5, spinner.size / 9)
            ctx.lineWidth = w
            ctx.lineCap = "round"
            ctx.strokeStyle = spinner.color
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, (Math.min(width, height) - w) / 2, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        Connections {
            target: spinner
            function onColorChanged() { ring.requestPaint() }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.running
        }
    }
    Accessible.role: Accessible.Animation
    Accessible.name: qsTr("Loading")
}
