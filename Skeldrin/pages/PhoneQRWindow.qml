import QtQuick
import Skeldrin

// The window "Open on Your Phone": the phone view without a Done button; the window's own
// controls close it.
Window {
    id: window
    objectName: "phone-qr"
    title: qsTr("Open on Your Phone")
    width: view.implicitWidth
    height: view.implicitHeight
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: Theme.background

    PhoneQRView {
        id: view
        anchors.fill: parent
    }
}
