import QtQuick
import Skeldrin

// A small upper-case label in the muted colour.
MonoText {
    font.pixelSize: Theme.captionSize
    font.weight: Font.Medium
    font.letterSpacing: 1.2
    font.capitalization: Font.AllUppercase
    color: Theme.muted
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
