import QtQuick
import Skeldrin

// Stands where the first-run steps will be: the product's mark, quietly centred, and what
// keeps the app from going on when something is missing.
Rectangle {
    id: placeholder
    property string problem: ""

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
        BodyText {
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, 480)
            visible: text !== ""
            text: placeholder.problem
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.error
        }
    }
}
