import QtQuick
import Skeldrin

// The app's name, version and what it does, calm and centred.
Window {
    id: about
    objectName: "about"
    property var updates: null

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
        updates: about.updates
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
        Text {
            width: parent.width
            topPadding: 16
            text: info.name
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.textFamily
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: Theme.foreground
            textFormat: Text.PlainText
        }
        TextEdit {
            width: parent.width
            topPadding: 4
            visible: text !== ""
            text: info.version
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            readOnly: true
            selectByMouse: true
            horizontalAlignment: Text.AlignHCenter
            font.family: Theme.monoFamily
            font.pixelSize: 12
            color: Theme.muted
            selectionColor: Theme.border
            selectedTextColor: Theme.foreground
        }
        Text {
            width: parent.width
            topPadding: 16
            text: info.credits
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            lineHeight: 1.2
            font.family: Theme.textFamily
            font.pixelSize: 11
            color: Theme.muted
            textFormat: Text.PlainText
        }
    }

    Shortcut {
        sequences: [StandardKey.Close, "Escape"]
        onActivated: about.close()
    }
}
