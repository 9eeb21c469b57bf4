import QtQuick
import Skeldrin

// A small upper-case label in the muted colour.
Text {
    font.family: Theme.monoFamily
    font.pixelSize: 11
    font.weight: Font.Medium
    font.letterSpacing: 1.2
    font.capitalization: Font.AllUppercase
    color: Theme.muted
    textFormat: Text.PlainText
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
