import QtQuick
import Skeldrin

// The window "What's New": the app's releases, read again each time the window shows.
Window {
    id: window
    objectName: "changelog"
    title: qsTr("Release Notes")
    width: 560
    height: 640
    minimumWidth: 420
    minimumHeight: 320
    color: Theme.background
    onVisibilityChanged: visibility => {
        if (visibility !== Window.Hidden)
            changelog.reload();
    }

    ChangelogModel {
        id: changelog
    }
    GridBackground {
        anchors.fill: parent
    }
    ChangelogView {
        anchors.fill: parent
        model: changelog
    }
}
