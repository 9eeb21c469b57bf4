import QtQuick
import Skeldrin

// Notes with their inline styling (strong, emphasis, code, links), as the app's notes renderer
// writes them: every character of the notes escaped, only b, i, code, a and br added, so nothing
// in the notes becomes markup of its own. Spaces stay as written; lines wrap.
BodyText {
    id: notes
    property string notes
    // Said before the notes: a list item's bullet, which its own text does not say.
    property string spokenLead
    text: "<span style=\"white-space: pre-wrap\">" + notes.notes + "</span>"
    textFormat: Text.RichText
    wrapMode: Text.Wrap
    elide: Text.ElideNone
    linkColor: Theme.foreground
    onLinkActivated: link => Qt.openUrlExternally(link)
    // The notes as read: a break a break, no tags, the escaped characters themselves.
    Accessible.name: notes.spokenLead + notes.notes.replace(/<br\s*\/?>/g, "\n").replace(/<[^>]*>/g, "")
                     .replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, "\"")
                     .replace(/&#39;/g, "'").replace(/&amp;/g, "&")

    HoverHandler {
        cursorShape: notes.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
