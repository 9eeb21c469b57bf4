import QtQuick
import Skeldrin

// The kit's text: the theme's font and colour, an ellipsis when a line is too long, and always
// plain text, so a daemon's, GitHub's or a file's text is never read as markup (no styling, no
// images fetched). The other text components start from it. A screen reader says it as a static
// text; where a text is part of an element read as one (a card, a cell), the element says it and
// the text sets Accessible.ignored.
Text {
    font.family: Theme.textFamily
    font.pixelSize: Theme.bodySize
    color: Theme.foreground
    elide: Text.ElideRight
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
