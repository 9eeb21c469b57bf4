import QtQuick
import Skeldrin

// The sentence that tells what the setup expects next: an instruction reads as muted text that
// wraps over as many lines as it needs, a problem as a warning message.
Item {
    id: notice
    property string text
    property bool isProblem: false

    implicitWidth: isProblem ? message.implicitWidth : instruction.implicitWidth
    implicitHeight: isProblem ? message.implicitHeight : instruction.implicitHeight

    BodyText {
        id: instruction
        visible: !notice.isProblem
        width: notice.width
        text: notice.text
        font.pixelSize: Theme.largeSize
        color: Theme.muted
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
    InlineMessage {
        id: message
        visible: notice.isProblem
        width: notice.width
        text: notice.text
        kind: Kit.Warning
    }
}
