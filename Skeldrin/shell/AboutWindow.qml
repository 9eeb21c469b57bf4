import QtQuick
import Skeldrin

// The app's name, version and what it does, calm and centred.
Window {
    id: about
    objectName: "about"

    title: qsTr("About Skeldrin")
    width: 360
    height: 300
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    flags: Qt.Dialog
    color: Theme.background

    AboutInfo {
        id: info
        updates: App.updates
    }

    Column {
        anchors.centerIn: parent
        width: 300
        spacing: 0

        BrandMark {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 44
            showsWordmark: false
        }
        BodyText {
            width: parent.width
            topPadding: Theme.spacing3XL
            text: info.name
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
        }
        TextEdit {
            width: parent.width
            topPadding: Theme.spacingXS
            visible: text !== ""
            text: info.version
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            readOnly: true
            selectByMouse: true
            horizontalAlignment: Text.AlignHCenter
            font: Theme.font(Theme.smallSize, Font.Normal, true)
            color: Theme.muted
            selectionColor: Theme.border
            selectedTextColor: Theme.foreground
        }
        CaptionText {
            width: parent.width
            topPadding: Theme.spacing3XL
            text: info.credits
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.2
        }
    }
}
