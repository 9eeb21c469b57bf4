import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// The account lines of the GitHub card: the account of the daemon's token (or why it could not
// be looked up, or that nobody is signed in), the last failed sign-out, and the confirmation
// that guards signing out. Each showing looks the account up again.
ColumnLayout {
    id: rows
    readonly property GitHubAccountRowsModel model: GitHubAccountRowsModel {
        github: App.github
        setup: App.setup
    }

    spacing: 0
    Layout.fillWidth: true
    Component.onCompleted: rows.model.load()
    onVisibleChanged: if (visible) rows.model.load()

    SettingsAccountRow {
        objectName: "accountRow"
        visible: rows.model.line === GitHubAccountRowsModel.Account
        title: rows.model.title
        handle: rows.model.handle
        caption: rows.model.caption
        avatar: AvatarImage {
            login: rows.model.login
            name: rows.model.name
            avatarURL: rows.model.avatarURL
            size: 28
        }
        SecondaryButton {
            objectName: "signOutButton"
            text: qsTr("Sign Out…")
            controlSize: Kit.Small
            onClicked: rows.model.askToSignOut()
        }
    }
    SettingsNoticeRow {
        objectName: "accountNotice"
        visible: rows.model.line !== GitHubAccountRowsModel.Account
        kind: rows.model.line === GitHubAccountRowsModel.LookupFailed ? SettingsKit.Error
                                                                       : SettingsKit.Info
        text: rows.model.notice
    }
    SettingsNoticeRow {
        objectName: "signOutError"
        visible: rows.model.signOutError !== ""
        kind: SettingsKit.Error
        text: rows.model.signOutError
    }

    Popup {
        id: confirm
        objectName: "signOutConfirmation"
        parent: Overlay.overlay
        visible: rows.model.confirmSignOut
        modal: true
        focus: true
        anchors.centerIn: Overlay.overlay
        width: Math.min(420, (parent ? parent.width : 420) - 40)
        padding: Theme.spacing3XL
        closePolicy: Popup.CloseOnEscape
        // Escape and the Cancel button both only dismiss.
        onClosed: rows.model.cancelSignOut()
        onOpened: cancelButton.forceActiveFocus()

        background: Rectangle {
            color: Theme.surface
            border.width: 1
            border.color: Theme.border
            radius: Theme.cardRadius
        }
        Overlay.modal: Rectangle { color: Theme.alpha("black", 0.25) }

        // The cancel button's id makes the content immediate, not deferred: opening focuses it.
        contentItem: ColumnLayout { // qmllint disable deferred-property-id
            spacing: Theme.spacingL
            BodyText {
                text: qsTr("Sign out of GitHub?")
                font.pixelSize: Theme.largeSize
                font.weight: Font.DemiBold
                Layout.fillWidth: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            BodyText {
                text: rows.model.confirmMessage
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                color: Theme.muted
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            RowLayout {
                spacing: Theme.spacingS
                Layout.alignment: Qt.AlignRight
                SecondaryButton {
                    id: cancelButton
                    objectName: "cancelSignOutButton"
                    text: qsTr("Cancel")
                    onClicked: confirm.close()
                }
                PrimaryButton {
                    objectName: "confirmSignOutButton"
                    text: qsTr("Sign Out")
                    onClicked: rows.model.signOut()
                }
            }
        }
    }
}
