import QtQuick
import QtQuick.Controls
import Skeldrin

// Asks before a restart of the background service ends running jobs: Restart When Idle is the
// default, restarting now names the jobs it ends.
ConfirmDialog {
    id: dialog
    required property RestartQuestion question

    parent: Overlay.overlay
    title: question.title
    message: question.message
    confirmText: question.whenIdleTitle
    alternativeText: question.nowTitle
    confirmIsDefault: true
    onConfirmed: question.restartWhenIdle()
    onAlternativeChosen: question.restartNow()
    onCancelled: question.cancel()

    Connections {
        target: dialog.question
        function onChanged() {
            if (dialog.question.asking)
                dialog.open()
        }
    }
}
