import QtQuick
import Skeldrin

// The logo with the product word beside it; always at least one of the two.
Row {
    id: mark
    property real size: 20
    property bool showsWordmark: true
    readonly property bool logoAvailable: logo.status === Image.Ready

    spacing: 0.45 * size
    Image {
        id: logo
        width: 1.2 * mark.size
        height: width
        anchors.verticalCenter: parent.verticalCenter
        source: "image://brand/logo?color=" + Theme.foreground.toString().slice(1)
        sourceSize.width: Math.ceil(width * Screen.devicePixelRatio)
        sourceSize.height: Math.ceil(height * Screen.devicePixelRatio)
        smooth: true
        visible: status === Image.Ready
        Accessible.ignored: true
    }
    MonoText {
        anchors.verticalCenter: parent.verticalCenter
        visible: mark.showsWordmark || !mark.logoAvailable
        text: qsTr("skeldrin")
        font.pixelSize: mark.size
        font.bold: true
        Accessible.ignored: true
    }
    Accessible.role: Accessible.StaticText
    Accessible.name: qsTr("Skeldrin")
}
