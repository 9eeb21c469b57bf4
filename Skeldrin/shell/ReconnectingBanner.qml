import QtQuick
import QtQuick.Layouts
import Skeldrin

// The bar across the bottom of the detail column while the daemon does not answer. It has no
// close control: it goes when the daemon answers again.
Rectangle {
    id: banner
    // What the banner shows; the view model's by default.
    property bool offersRestart: model.offersRestart
    property bool isRestarting: model.isRestarting
    property string restartError: model.restartError
    property string restartTitle: model.restartTitle
    property bool isDown: model.isDown
    property string message: model.message
    property string detail: model.detail
    property color dotColor: Theme.color(model.tone)
    readonly property ReconnectingBannerModel model: ReconnectingBannerModel {
        services: App.services
        service: App.service
    }

    implicitWidth: row.implicitWidth + 32
    implicitHeight: row.implicitHeight + 16
    color: Theme.alpha(Theme.background, 0.96)

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 1
        color: Theme.border
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Theme.spacing3XL
        anchors.rightMargin: Theme.spacing3XL
        anchors.topMargin: Theme.spacingM
        anchors.bottomMargin: Theme.spacingM
        spacing: Theme.spacingL

        ActivitySpinner {
            visible: !banner.isDown
            size: 12
            Layout.alignment: Qt.AlignVCenter
        }
        StatusDot {
            visible: banner.isDown
            size: 8
            color: banner.dotColor
            Layout.alignment: Qt.AlignVCenter
        }
        BodyText {
            text: banner.message
            font.pixelSize: Theme.smallSize
            color: banner.isDown ? Theme.foreground : Theme.muted
            Accessible.ignored: true
            Layout.alignment: Qt.AlignVCenter
        }
        CaptionText {
            visible: banner.detail !== ""
            text: banner.detail
            wrapMode: Text.Wrap
            // The reason and the way out are read whole at the window's narrowest.
            maximumLineCount: 4
            Accessible.ignored: true
            Layout.fillWidth: true
            Layout.preferredWidth: implicitWidth
            Layout.alignment: Qt.AlignVCenter
        }
        ErrorText {
            visible: banner.restartError !== ""
            text: banner.restartError
            wrapMode: Text.Wrap
            maximumLineCount: 2
            Accessible.ignored: true
            Layout.fillWidth: true
            Layout.preferredWidth: implicitWidth
            Layout.alignment: Qt.AlignVCenter
        }
        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: 8
        }
        SecondaryButton {
            visible: banner.offersRestart
            text: banner.restartTitle
            controlSize: Kit.Small
            enabled: !banner.isRestarting
            Layout.alignment: Qt.AlignVCenter
            onClicked: banner.model.restart()
        }
    }

    Accessible.role: Accessible.StaticText
    Accessible.name: message + (detail !== "" ? " " + detail : "")
                     + (restartError !== "" ? " " + restartError : "")
}
