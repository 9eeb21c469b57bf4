import QtQuick
import Skeldrin

// The window "Report a Bug": as wide as the form wants or wider, as high as the form is.
Window {
    id: window
    objectName: "bug-report"
    title: qsTr("Report a Bug")
    width: view.implicitWidth
    height: view.implicitHeight
    minimumWidth: view.implicitWidth
    minimumHeight: view.implicitHeight
    maximumHeight: view.implicitHeight
    color: Theme.background
    onVisibleChanged: if (visible) view.focusTitle()

    BugReportView {
        id: view
        anchors.fill: parent
    }
}
