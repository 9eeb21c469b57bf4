import QtQuick
import Skeldrin

// A round avatar; the user's initial until (or unless) the picture loads.
Rectangle {
    id: avatar
    property string login
    property string name
    property url avatarURL
    property real size: 40
    readonly property bool showsImage: picture.status === Image.Ready && user.source !== ""

    implicitWidth: size
    implicitHeight: size
    radius: size / 2
    color: Theme.subtleFill
    Accessible.ignored: true

    GitHubUserView {
        id: user
        login: avatar.login
        name: avatar.name
        avatarURL: avatar.avatarURL
    }
    MonoText {
        anchors.centerIn: parent
        visible: !avatar.showsImage
        text: user.initial
        font.pixelSize: Math.round(avatar.size * 0.42)
        font.bold: true
        color: Theme.muted
        // Ignoring the avatar does not reach its texts: the initial is a picture too.
        Accessible.ignored: true
    }
    Image {
        id: picture
        anchors.fill: parent
        source: user.source
        sourceSize.width: Math.ceil(avatar.size * Screen.devicePixelRatio)
        sourceSize.height: Math.ceil(avatar.size * Screen.devicePixelRatio)
        smooth: true
        visible: avatar.showsImage
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 1
        border.color: Theme.border
    }
}
