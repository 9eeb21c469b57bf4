import QtQuick
import QtQuick.Layouts
import Skeldrin

// In place of a fleet page's content while there is no fleet status: still connecting, or the
// daemon cannot be reached.
Item {
    id: unavailable
    // The app's FleetModel.
    property alias fleet: view.fleet

    FleetView { id: view }
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 40)
        spacing: Theme.spacingM

        ActivitySpinner {
            visible: !view.hasError
            size: 16
            Layout.alignment: Qt.AlignHCenter
        }
        BodyText {
            visible: !view.hasError
            text: qsTr("Connecting to %1\u2026").arg(view.baseURL)
            Layout.alignment: Qt.AlignHCenter
            font.pixelSize: Theme.smallSize
            color: Theme.muted
        }
        SymbolIcon {
            visible: view.hasError
            symbol: "server.rack"
            color: Theme.faint
            size: 26
            Layout.alignment: Qt.AlignHCenter
        }
        BodyText {
            visible: view.hasError
            text: qsTr("No runner data")
            Layout.alignment: Qt.AlignHCenter
            font.weight: Font.DemiBold
        }
        BodyText {
            id: explanation
            visible: view.hasError
            text: qsTr("Skeldrin can't reach its background service. Overview shows what to do next.")
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: unavailable.width - 40
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Theme.smallSize
            color: Theme.muted
            HoverHandler { id: hover }
            ToolTipText { text: view.errorMessage; shown: hover.hovered }
        }
    }
}
