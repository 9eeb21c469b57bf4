import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    objectName: "main"
    title: qsTr("Skeldrin")
    width: 1040
    height: 680
    visible: true
}
