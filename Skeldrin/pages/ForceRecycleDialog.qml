import QtQuick
import Skeldrin

// "Runner is busy": asks before a recycle stops the job a runner is running.
ConfirmDialog {
    title: qsTr("Runner is busy")
    confirmText: qsTr("Stop Job and Recycle")
}
