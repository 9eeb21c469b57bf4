import QtQuick
import Skeldrin

// Notes with their inline styling (strong, emphasis, code, links), as the app's notes renderer
// writes them: every character of the notes escaped, only b, i, code, a and br added, so nothing
// in the notes becomes markup of its own. Spaces stay as written; lines wrap.
BodyText {
    id: notes
    property string notes
    text: "<span style=\"white-space: pre-wrap\">" + notes.notes + "</span>"
    textFormat: Text.RichText
    wrapMode: Text.Wrap
    elide: Text.ElideNone
    linkColor: Theme.foreground
    onLinkActivated: link => Qt.openUrlExternally(link)
    Accessible.name: notes.notes.replace(/<[^>]*>/g, "")

    HoverHandler {
        cursorShape: notes.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
