import QtQuick
import Skeldrin

// Gives target the keyboard focus once, a moment after the screen comes up, and only while its
// window is the active one; a window that becomes active later claims it then.
QtObject {
    id: initial
    property Item target: null
    property bool done: false

    function claim() {
        if (done || target === null || target.Window.window === null
                || !target.Window.window.active)
            return
        target.forceActiveFocus()
        done = true
    }

    property Timer delay: Timer {
        interval: 150
        running: initial.target !== null
        onTriggered: initial.claim()
    }
    property Connections activation: Connections {
        target: initial.target ? initial.target.Window.window : null
        function onActiveChanged() { initial.claim() }
    }
}
