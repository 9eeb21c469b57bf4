import QtQuick
import Skeldrin

// What went wrong, in the error colour.
BodyText {
    font.pixelSize: Theme.captionSize
    color: Theme.error
}
