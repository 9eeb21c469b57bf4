import QtQuick
import Skeldrin

// Stands where the first-run steps will be: the product's mark, quietly centred.
Rectangle {
    color: Theme.background

    Column {
        anchors.centerIn: parent
        spacing: Theme.spacingL

        BrandMark {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 24
        }
        BodyText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Self-hosted GitHub Actions runners on this computer")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            color: Theme.muted
        }
    }
}
