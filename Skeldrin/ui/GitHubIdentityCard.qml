import QtQuick
import QtQuick.Layouts
import Skeldrin

// Who is signed in: avatar, name, login, an optional caption and the caller's accessory.
Rectangle {
    id: card
    property string login
    property string name
    property url avatarURL
    property var caption: null
    property bool compact: false
    default property alias accessory: accessorySlot.data

    readonly property string displayName: user.displayName
    readonly property bool showsLogin: compact || user.displayName !== login
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + (compact ? 16 : 24)
    radius: Theme.radius
    color: Theme.surface
    border.width: 1
    border.color: Theme.border

    GitHubUserView {
        id: user
        login: card.login
        name: card.name
    }
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Theme.spacingXL
        anchors.rightMargin: Theme.spacingXL
        anchors.topMargin: card.compact ? Theme.spacingM : Theme.spacingXL
        anchors.bottomMargin: card.compact ? Theme.spacingM : Theme.spacingXL
        spacing: card.compact ? Theme.spacingL : Theme.spacingXL
        AvatarImage {
            login: card.login
            name: card.name
            avatarURL: card.avatarURL
            size: card.compact ? 28 : 40
        }
        ColumnLayout {
            spacing: Theme.spacing2XS
            Layout.fillWidth: true
            RowLayout {
                spacing: Theme.spacingS
                Layout.fillWidth: true
                BodyText {
                    text: user.displayName
                    font.pixelSize: card.compact ? Theme.bodySize : Theme.largeSize
                    font.weight: Font.DemiBold
                    maximumLineCount: 1
                    Layout.maximumWidth: row.width / 2
                    Accessible.ignored: true
                }
                MonoText {
                    visible: card.showsLogin
                    text: "@" + card.login
                    font.pixelSize: card.compact ? Theme.captionSize : Theme.smallSize
                    color: Theme.muted
                    maximumLineCount: 1
                    Accessible.ignored: true
                }
                Item { Layout.fillWidth: true }
            }
            CaptionText {
                visible: card.caption !== null && card.caption !== undefined && !card.compact
                text: visible ? card.caption : ""
                maximumLineCount: 1
                Layout.fillWidth: true
            }
        }
        Item { Layout.minimumWidth: 8; implicitWidth: 8 }
        Row { id: accessorySlot }
    }
    Accessible.role: Accessible.StaticText
    Accessible.name: "GitHub account " + user.displayName + ", @" + login
}
