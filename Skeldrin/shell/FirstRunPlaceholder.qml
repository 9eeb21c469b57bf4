import QtQuick
import Skeldrin

// Stands where the first-run steps will be: the product's mark, quietly centred.
Rectangle {
    color: Theme.background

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
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            font: Theme.body
            color: Theme.muted
        }
    }
}
