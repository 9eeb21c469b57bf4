import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Skeldrin

// A multi-line plain-text editor in its own frame on the window's background, scrolling when the
// text is taller than the frame.
Rectangle {
    id: frame
    property alias text: input.text
    property alias input: input
    property bool focused: input.activeFocus

    implicitWidth: 420
    implicitHeight: 140
    radius: 6
    color: Theme.background
    border.width: focused ? 1.5 : 1
    border.color: focused ? Theme.alpha(Theme.foreground, 0.6) : Theme.border

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.margins: 1  // no-token: inside the border's hairline
        clip: true
        contentWidth: width
        contentHeight: input.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        T.TextArea.flickable: T.TextArea {
            id: input
            padding: Theme.spacingS
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            font.family: Theme.textFamily
            font.pixelSize: Theme.bodySize
            color: Theme.foreground
            selectionColor: Theme.alpha(Theme.foreground, 0.2)
            selectedTextColor: Theme.foreground
            selectByMouse: true
            background: null
        }
    }
}
