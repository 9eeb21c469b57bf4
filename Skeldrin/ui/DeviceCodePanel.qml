import QtQuick
import QtQuick.Layouts
import Skeldrin

// The device-flow sign-in as it goes: asking for a code, the code to enter on GitHub, or what
// went wrong with a way to try again.
Item {
    id: panel
    // The GitHub connection's device-flow sign-in (GitHubSignIn).
    property var signIn
    // The scopes "Retry" asks for.
    property var retryScopes: []

    // The sign-in's GitHubSignIn.DeviceStatus.
    readonly property int status: signIn ? signIn.deviceStatus : GitHubSignIn.Idle
    implicitWidth: Math.max(requesting.implicitWidth, waiting.implicitWidth, failed.implicitWidth)
    implicitHeight: status === GitHubSignIn.Requesting ? requesting.implicitHeight
                  : status === GitHubSignIn.Waiting ? waiting.implicitHeight
                  : status === GitHubSignIn.Failed ? failed.implicitHeight : 0

    RowLayout {
        id: requesting
        visible: panel.status === GitHubSignIn.Requesting
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Theme.spacingM
        ActivitySpinner { size: 12 }
        BodyText {
            text: qsTr("Asking GitHub for a code\u2026")
            font.pixelSize: Theme.smallSize
            color: Theme.muted
        }
    }

    ColumnLayout {
        id: failed
        visible: panel.status === GitHubSignIn.Failed
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, panel.width)
        spacing: Theme.spacingL
        InlineMessage {
            kind: Kit.Error
            text: panel.signIn ? panel.signIn.deviceError : ""
            Layout.fillWidth: true
        }
        SecondaryButton {
            text: qsTr("Retry")
            Layout.alignment: Qt.AlignHCenter
            onClicked: panel.signIn.startSignIn(panel.retryScopes)
        }
    }

    ColumnLayout {
        id: waiting
        visible: panel.status === GitHubSignIn.Waiting
        width: panel.width
        spacing: Theme.spacingXL
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: code.implicitHeight + 28
            radius: Theme.radius
            color: Theme.cardFill
            border.width: 1
            border.color: Theme.border
            TextEdit {
                id: code
                anchors.centerIn: parent
                text: panel.signIn ? panel.signIn.deviceUserCode : ""
                readOnly: true
                selectByMouse: true
                font.family: Theme.monoFamily
                font.pixelSize: Theme.codeSize
                font.bold: true
                font.letterSpacing: 3
                color: Theme.foreground
                selectionColor: Theme.alpha(Theme.foreground, 0.2)
                selectedTextColor: Theme.foreground
                Accessible.role: Accessible.StaticText
                Accessible.name: "Code " + text.split("").join(" ")
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: Theme.spacingL
            BodyText {
                text: panel.signIn && panel.signIn.codeCopied
                      ? qsTr("Copied to your clipboard. Paste it on GitHub.")
                      : qsTr("Enter this code on GitHub.")
            }
            SecondaryButton {
                text: panel.signIn && panel.signIn.codeCopied ? qsTr("Copied") : qsTr("Copy")
                controlSize: Kit.Small
                onClicked: panel.signIn.copyCode()
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: Theme.spacingS
            ActivitySpinner { size: 12 }
            BodyText {
                text: qsTr("Waiting for GitHub\u2026")
                font.pixelSize: Theme.smallSize
                color: Theme.muted
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: Theme.spacingS
            LinkButton {
                text: qsTr("Open GitHub")
                font.pixelSize: Theme.smallSize
                onClicked: Qt.openUrlExternally(panel.signIn.deviceVerificationURI)
                HoverHandler { id: openHover }
                ToolTipText { text: panel.signIn ? String(panel.signIn.deviceVerificationURI) : ""; shown: openHover.hovered }
            }
            BodyText {
                text: "\u00b7"
                font.pixelSize: Theme.smallSize
                color: Theme.faint
            }
            LinkButton {
                text: qsTr("Cancel")
                font.pixelSize: Theme.smallSize
                onClicked: panel.signIn.cancelSignIn()
            }
        }
    }
}
