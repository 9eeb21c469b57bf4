import QtQuick
import QtQuick.Controls
import Skeldrin

ApplicationWindow {
    id: window
    objectName: "main"
    title: qsTr("Skeldrin")
    width: 1040
    height: 680
    visible: true
    color: Theme.background

    // Until the fleet pages exist the window shows the product's mark, quietly centred.
    Column {
        anchors.centerIn: parent
        spacing: 10

        BrandMark {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 24
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Self-hosted GitHub Actions runners on this computer")
            font: Theme.body
            color: Theme.muted
        }
    }
}
