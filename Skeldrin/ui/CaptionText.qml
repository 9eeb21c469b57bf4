import QtQuick
import Skeldrin

// A quiet small line under or beside the main text.
BodyText {
    font.pixelSize: Theme.captionSize
    color: Theme.muted
}
