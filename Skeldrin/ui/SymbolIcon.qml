import QtQuick
import Skeldrin

// A symbol by name, tinted, in a square of `size` points.
Image {
    id: icon
    property string symbol
    property color color: Theme.foreground
    property real size: 16

    width: size
    height: size
    source: symbol === "" ? "" : Kit.symbolSource(symbol, color)
    sourceSize.width: Math.ceil(size * Screen.devicePixelRatio)
    sourceSize.height: Math.ceil(size * Screen.devicePixelRatio)
    fillMode: Image.PreserveAspectFit
    smooth: true
    Accessible.ignored: true
}
