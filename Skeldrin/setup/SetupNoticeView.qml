import QtQuick
import Skeldrin

// The sentence that tells what the setup expects next: an instruction reads as muted text that
// wraps over as many lines as it needs, a problem as a warning message.
Item {
    id: view
    property setupNotice notice

    implicitWidth: notice.isProblem ? message.implicitWidth : instruction.implicitWidth
    implicitHeight: notice.isProblem ? message.implicitHeight : instruction.implicitHeight

    BodyText {
        id: instruction
        visible: !view.notice.isProblem
        width: view.width
        text: view.notice.text
        font.pixelSize: Theme.largeSize
        color: Theme.muted
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
    InlineMessage {
        id: message
        visible: view.notice.isProblem
        width: view.width
        text: view.notice.text
        kind: Kit.Warning
    }
}
