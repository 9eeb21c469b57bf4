import QtQuick
import QtQuick.Controls
import Skeldrin

// The window "Report a Bug": as wide as the form wants or wider, as high as the form is up to the
// height its screen leaves it; the form scrolls inside it beyond that.
Window {
    id: window
    objectName: "bug-report"
    title: qsTr("Report a Bug")
    // The app's window manager tells the height left below its title bar on this screen.
    property int roomHeight: Screen.desktopAvailableHeight
    readonly property int fittedHeight: Math.min(view.implicitHeight, roomHeight)
    width: view.implicitWidth
    height: fittedHeight
    minimumWidth: view.implicitWidth
    minimumHeight: fittedHeight
    maximumHeight: fittedHeight
    color: Theme.background
    onVisibleChanged: if (visible) view.focusTitle()
    // What takes the keyboard scrolls into sight.
    onActiveFocusItemChanged: {
        const item = activeFocusItem
        if (!item || scroller.contentHeight <= scroller.height) return
        const at = item.mapToItem(scroller.contentItem, 0, 0)
        if (at.y < scroller.contentY)
            scroller.contentY = Math.max(0, at.y - Theme.spacingM)
        else if (at.y + item.height > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(scroller.contentHeight - scroller.height,
                                         at.y + item.height - scroller.height + Theme.spacingM)
    }

    Flickable {
        id: scroller
        objectName: "formScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: view.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        BugReportView {
            id: view
            width: scroller.width
            height: implicitHeight
        }
    }
}
