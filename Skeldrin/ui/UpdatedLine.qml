import QtQuick
import Skeldrin

// How fresh the fleet data is, with the fleet's health as a dot.
Row {
    id: line
    // The app's FleetModel.
    property alias fleet: view.fleet

    spacing: Theme.spacingS
    FleetView { id: view }
    StatusDot {
        size: 7
        color: Theme.color(view.dotTone)
        anchors.verticalCenter: parent.verticalCenter
    }
    BodyText {
        text: view.updatedText
        anchors.verticalCenter: parent.verticalCenter
        font.pixelSize: Theme.smallSize
        color: Theme.color(view.updatedTone)
        maximumLineCount: 1
        Accessible.ignored: true
    }
    Accessible.role: Accessible.StaticText
    Accessible.name: view.updatedText
}
