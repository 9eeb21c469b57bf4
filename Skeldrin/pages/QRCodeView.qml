import QtQuick
import Skeldrin

// A payload's QR code as a black-on-white square of `side` points; a spinner until the code is
// drawn, or the reason it could not be.
Rectangle {
    id: view
    property string payload
    property real side: 220

    implicitWidth: side
    implicitHeight: side
    color: "white"
    radius: Theme.radius
    clip: true

    QRCodeMask {
        id: code
        objectName: "qrMask"
        anchors.fill: parent
        payload: view.payload
        visible: hasCode
        Accessible.role: Accessible.Graphic
        Accessible.name: qsTr("QR code for %1").arg(view.payload)
    }
    ActivitySpinner {
        anchors.centerIn: parent
        visible: !code.hasCode && code.errorText === ""
    }
    InlineMessage {
        anchors.fill: parent
        anchors.margins: Theme.spacingXL
        visible: code.errorText !== ""
        kind: Kit.Error
        text: code.errorText
    }
    // The outline inside the edge, over the code.
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        radius: view.radius
        border.width: 1
        border.color: Theme.border
    }
}
