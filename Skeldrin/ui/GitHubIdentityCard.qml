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
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: card.compact ? 8 : 12
        anchors.bottomMargin: card.compact ? 8 : 12
        spacing: card.compact ? 10 : 12
        AvatarImage {
            login: card.login
            name: card.name
            avatarURL: card.avatarURL
            size: card.compact ? 28 : 40
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                Text {
                    text: user.displayName
                    font.family: Theme.textFamily
                    font.pixelSize: card.compact ? 13 : 14
                    font.weight: Font.DemiBold
                    color: Theme.foreground
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Layout.maximumWidth: row.width / 2
                }
                Text {
                    visible: card.showsLogin
                    text: "@" + card.login
                    font.family: Theme.monoFamily
                    font.pixelSize: card.compact ? 11 : 12
                    color: Theme.muted
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Item { Layout.fillWidth: true }
            }
            Text {
                visible: card.caption !== null && card.caption !== undefined && !card.compact
                text: visible ? card.caption : ""
                font: Theme.caption
                color: Theme.muted
                elide: Text.ElideRight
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
