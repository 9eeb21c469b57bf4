import QtQuick
import Skeldrin

// A figure: monospaced digits of equal width, so counts that change do not jump.
BodyText {
    font.family: Theme.monoFamily
    font.weight: Font.DemiBold
}
