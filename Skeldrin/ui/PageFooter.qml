import QtQuick
import QtQuick.Layouts
import Skeldrin

// The outcome of the user's last action with "Dismiss", or the page's fallback text.
RowLayout {
    id: footer
    property bool hasNote: false
    property string noteText
    property bool noteIsError: false
    // Shown while there is no note; null for none.
    property var fallback: null
    // "Dismiss" was clicked: the owner clears the note everywhere.
    signal dismissed()

    spacing: Theme.spacingM
    Layout.minimumHeight: 18
    implicitHeight: Math.max(18, noteRow.implicitHeight)

    SymbolIcon {
        visible: footer.hasNote && footer.noteIsError
        symbol: "xmark.octagon.fill"
        color: Theme.error
        size: 12
        Layout.alignment: Qt.AlignVCenter
    }
    SelectableLine {
        id: noteRow
        visible: footer.hasNote
        text: footer.noteText
        Layout.fillWidth: true
        Layout.minimumWidth: 8
        font: Theme.caption
        color: footer.noteIsError ? Theme.foreground : Theme.muted
    }
    QuietButton {
        visible: footer.hasNote
        text: qsTr("Dismiss")
        Layout.leftMargin: 0
        onClicked: footer.dismissed()
    }
    BodyText {
        visible: !footer.hasNote && footer.fallback !== null && footer.fallback !== undefined
        text: visible ? footer.fallback : ""
        Layout.fillWidth: true
        font.pixelSize: Theme.captionSize
        color: Theme.faint
        maximumLineCount: 1
    }
    Item {
        visible: !footer.hasNote && (footer.fallback === null || footer.fallback === undefined)
        Layout.fillWidth: true
        implicitHeight: 18
    }
}
