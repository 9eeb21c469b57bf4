import QtQuick
import Skeldrin

// A name, command or code in the monospaced family.
BodyText {
    font.family: Theme.monoFamily
    font.pixelSize: Theme.smallSize
}
