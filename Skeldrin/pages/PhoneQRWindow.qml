import QtQuick
import Skeldrin

// The window "Open on Your Phone": the phone view without a Done button; the window's own
// controls close it.
Window {
    id: window
    objectName: "phone-qr"
    title: qsTr("Open on Your Phone")
    // Limits from the content, as the size: see the Repositories sheet.
    width: view.implicitWidth
    height: view.implicitHeight
    minimumWidth: view.implicitWidth
    maximumWidth: view.implicitWidth
    minimumHeight: view.implicitHeight
    maximumHeight: view.implicitHeight
    color: Theme.background

    PhoneQRView {
        id: view
        anchors.fill: parent
    }
}
