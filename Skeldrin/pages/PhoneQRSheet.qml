import QtQuick
import QtQuick.Controls
import Skeldrin

// The phone view as a sheet over a page: Done or Escape closes it, and each opening starts
// anew (nothing copied yet).
Popup {
    id: sheet
    property FleetModel fleet: App.fleet

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 0
    background: Rectangle {
        color: Theme.background
        radius: Theme.cardRadius
        border.width: 1
        border.color: Theme.border
    }
    contentItem: Loader {
        active: sheet.visible
        // Unbound: Qt 6.4's Loader cannot load a component of a file marked
        // `pragma ComponentBehavior: Bound`.
        // qmllint disable unqualified
        sourceComponent: PhoneQRView {
            fleet: sheet.fleet
            showsDone: true
            color: "transparent"
            onDone: sheet.close()
        }
        // qmllint enable unqualified
    }
}
