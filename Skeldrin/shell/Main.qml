import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    objectName: "main"
    title: qsTr("Skeldrin")
    width: 1040
    height: 680
    visible: true
    color: palette.window

    // Until the fleet pages exist the window shows the product's name, quietly centred.
    Column {
        anchors.centerIn: parent
        spacing: 6

        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "skeldrin"
            font.family: "JetBrains Mono"
            font.pixelSize: 28
            font.bold: true
            color: palette.windowText
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Self-hosted GitHub Actions runners on this computer")
            font.pixelSize: 13
            color: palette.placeholderText
        }
    }
}
