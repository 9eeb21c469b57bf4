import QtQuick
import Skeldrin

// A small arc (15 % to 85 % of the circle) turning once every 0.9 seconds while shown.
Item {
    id: spinner
    property real size: 16
    property color color: Theme.muted
    readonly property real lineWidth: Math.max(size / 7, 1.5)

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Canvas {
        id: arc
        anchors.fill: parent
        antialiasing: true
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            const w = spinner.lineWidth
            ctx.lineWidth = w
            ctx.lineCap = "round"
            ctx.strokeStyle = spinner.color
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, (Math.min(width, height) - w) / 2,
                    0.3 * Math.PI, 1.7 * Math.PI)
            ctx.stroke()
        }
        Connections {
            target: spinner
            function onColorChanged() { arc.requestPaint() }
            function onSizeChanged() { arc.requestPaint() }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: spinner.visible
        }
    }
}
