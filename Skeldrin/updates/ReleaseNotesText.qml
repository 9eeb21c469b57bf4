import QtQuick
import Skeldrin

// One update's release notes: the styled notes, or why they could not be styled with the notes
// as written beneath, and a link to the full notes. The texts come rendered from the model.
Column {
    id: notes
    // The kit's notes text; empty when the notes have no text or could not be rendered.
    property string html
    property string error
    property string raw
    // The full release notes' web address; empty for none.
    property string url
    // Only the notes' beginning is given: the way to the rest follows it.
    property bool shortened

    spacing: Theme.spacingS

    NotesText {
        width: notes.width
        visible: notes.html !== ""
        notes: notes.html
    }
    Row {
        visible: notes.error !== ""
        width: notes.width
        spacing: Theme.spacingS

        SymbolIcon {
            symbol: "exclamationmark.triangle"
            color: Theme.error
            size: Theme.bodySize
            anchors.verticalCenter: problem.verticalCenter
        }
        BodyText {
            id: problem
            width: parent.width - x
            text: notes.error
            color: Theme.error
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
    }
    MonoText {
        visible: notes.error !== ""
        width: notes.width
        text: notes.raw
        font.pixelSize: Theme.captionSize
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
    BodyText {
        objectName: "notesShortened"
        visible: notes.shortened
        width: notes.width
        text: qsTr("These notes are long: only their beginning is shown.")
        color: Theme.muted
        wrapMode: Text.Wrap
        elide: Text.ElideNone
    }
    LinkButton {
        objectName: "fullReleaseNotes"
        visible: notes.url !== ""
        text: qsTr("Full release notes")
        onClicked: Qt.openUrlExternally(notes.url)
    }
}
