import QtQuick
import Skeldrin

// Stands where the first-run steps will be: the product's mark, quietly centred, and what
// keeps the app from going on when something is missing.
Rectangle {
    property string problem: ""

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
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 480)
            visible: text !== ""
            text: problem
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font: Theme.body
            color: Theme.error
        }
    }
}
