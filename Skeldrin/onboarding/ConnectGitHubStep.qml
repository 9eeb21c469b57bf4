import QtQuick
import QtQuick.Layouts
import Skeldrin

// Step 2: a GitHub token GitHub has accepted, from a login already on this computer, the
// browser sign-in, or a pasted token.
OnboardingScaffold {
    id: step
    screen: 1
    primary: connect.primary

    ConnectGitHubStepModel {
        id: connect
        services: App.services
        github: App.github
        service: App.service
        Component.onCompleted: appear()
        onTokenFocusRequested: focusLater.restart()
    }
    // The field takes the focus once it has been laid out.
    Timer {
        id: focusLater
        interval: 0
        onTriggered: tokenField.input.forceActiveFocus()
    }

    ColumnLayout {
        id: column
        width: parent ? parent.width : 0
        spacing: Theme.spacing3XL

        StepHeading {
            Layout.fillWidth: true
            symbol: "person.crop.circle"
            title: connect.headingTitle
            text: connect.headingText
        }
        SetupNoticeView {
            Layout.fillWidth: true
            visible: connect.notice.text !== ""
            notice: connect.notice
        }
        // Told before anything is typed: without systemd's user manager nothing can be started.
        InlineMessage {
            objectName: "serviceProblem"
            visible: text !== ""
            Layout.fillWidth: true
            kind: Kit.Warning
            text: App.setup ? App.setup.serviceProblem : ""
        }

        // Looking for a login.
        RowLayout {
            objectName: "detectingRow"
            visible: connect.showsDetecting
            Layout.alignment: Qt.AlignHCenter
            spacing: Theme.spacingM
            ActivitySpinner { size: 12 }
            BodyText {
                text: qsTr("Looking for a GitHub login\u2026")
                font.pixelSize: Theme.smallSize
                color: Theme.muted
            }
        }

        // The login found on this computer.
        GitHubIdentityCard {
            objectName: "foundAccount"
            visible: connect.showsFound && connect.foundLogin !== ""
            Layout.alignment: Qt.AlignHCenter
            login: connect.foundLogin
            name: connect.foundName
            avatarURL: connect.foundAvatarURL
            caption: connect.foundCaption
            SymbolIcon {
                symbol: "checkmark.circle.fill"
                color: Theme.idle
                size: 16
            }
        }
        LinkButton {
            visible: connect.showsFound && connect.foundLogin !== ""
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Use another account")
            font.pixelSize: Theme.smallSize
            onClicked: connect.useAnotherAccount()
        }

        // The browser sign-in.
        DeviceCodePanel {
            visible: connect.showsSignIn
            Layout.fillWidth: true
            signIn: App.github ? App.github.signIn : null
            retryScopes: connect.signInScopes
        }
        RowLayout {
            visible: connect.showsSignInLinks
            Layout.alignment: Qt.AlignHCenter
            spacing: Theme.spacingS
            LinkButton {
                objectName: "pasteInstead"
                text: qsTr("Paste a token instead")
                font.pixelSize: Theme.smallSize
                onClicked: connect.pasteInstead()
            }
            CaptionText {
                visible: connect.showsUseFoundLink
                text: "\u00b7"
                color: Theme.faint
            }
            LinkButton {
                visible: connect.showsUseFoundLink
                text: connect.useFoundTitle
                font.pixelSize: Theme.smallSize
                onClicked: connect.useFoundAccount()
            }
        }

        // The pasted token.
        ColumnLayout {
            visible: connect.showsPaste
            Layout.fillWidth: true
            spacing: Theme.spacingM
            InlineMessage {
                objectName: "signInMissing"
                visible: !connect.canSignIn
                Layout.fillWidth: true
                kind: Kit.Warning
                text: connect.signInMissingText
            }
            ThemedTextField {
                id: tokenField
                objectName: "tokenField"
                Layout.alignment: Qt.AlignHCenter
                Layout.fillWidth: true
                Layout.maximumWidth: 420
                secure: true
                prompt: connect.tokenPrompt
                text: App.service ? App.service.pastedToken : ""
                input.Accessible.name: qsTr("GitHub token")
                onTextChanged: if (App.service && App.service.pastedToken !== text) App.service.pastedToken = text
                onAccepted: connect.primary.run()
            }
            LinkButton {
                Layout.alignment: Qt.AlignHCenter
                text: qsTr("Create token")
                font.pixelSize: Theme.smallSize
                onClicked: connect.openTokenPage()
            }
            CaptionText {
                objectName: "tokenPermissions"
                Layout.fillWidth: true
                Layout.maximumWidth: 420
                Layout.alignment: Qt.AlignHCenter
                // The daemon's list, so the token pasted here passes its checks.
                text: qsTr("The token needs %1.").arg(connect.tokenPermissions)
                font.pixelSize: Theme.smallSize
                color: Theme.muted
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                horizontalAlignment: Text.AlignHCenter
            }
            LinkButton {
                visible: connect.showsSignInInstead
                Layout.alignment: Qt.AlignHCenter
                text: connect.signInInsteadTitle
                font.pixelSize: Theme.smallSize
                onClicked: connect.signInInstead()
            }
            InitialFocus {
                id: tokenFocus
                target: tokenField.visible ? tokenField.input : null
            }
        }

        InlineMessage {
            objectName: "validationError"
            visible: connect.validationError !== ""
            Layout.fillWidth: true
            kind: Kit.Error
            text: connect.validationError
        }
        InlineMessage {
            objectName: "vaultError"
            visible: connect.vaultError !== ""
            Layout.fillWidth: true
            kind: Kit.Error
            text: connect.vaultError
        }
        CaptionText {
            Layout.fillWidth: true
            text: connect.footnote
            font.pixelSize: Theme.captionSize
            color: Theme.muted
            wrapMode: Text.Wrap
            elide: Text.ElideNone
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
