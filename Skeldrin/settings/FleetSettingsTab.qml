import QtQuick
import QtQuick.Layouts
import Skeldrin

// "Fleet": the GitHub card with its account rows, the background service (its state, the
// approval it waits for, install or restart, stop and uninstall), the daemon address the app
// watches, the dashboard's address on the local network, and the log folder and dashboard links.
// While the tab is on screen the service is asked again and a pending approval is waited for.
SettingsPage {
    id: page
    readonly property FleetSettingsTabModel model: tab
    // On screen: the page in a window that shows.
    readonly property bool shown: visible && Window.window !== null && Window.window.visible

    onShownChanged: shown ? tab.appear() : tab.disappear()
    Component.onCompleted: if (shown) tab.appear()
    Component.onDestruction: tab.disappear()

    FleetSettingsTabModel {
        id: tab
        objectName: "fleetModel"
        fleet: App.fleet
        service: App.service
        restart: App.updates ? App.updates.serviceRestart : null
    }


    GitHubConnectionSection {
        shown: page.shown
        account: [
            GitHubAccountRows {}
        ]
    }

    SettingsSection {
        objectName: "backgroundService"
        title: qsTr("Background service")
        SettingsRow {
            label: qsTr("Status")
            detail: tab.binaryPath
            ActivitySpinner {
                visible: tab.isWorking
                size: 14
                anchors.verticalCenter: parent.verticalCenter
            }
            StatusDot {
                size: 8
                color: Theme.color(tab.statusTone)
                anchors.verticalCenter: parent.verticalCenter
            }
            BodyText {
                objectName: "serviceStatus"
                text: tab.statusText
                anchors.verticalCenter: parent.verticalCenter
            }
            SecondaryButton {
                id: refreshButton
                objectName: "refreshService"
                symbol: "arrow.clockwise"
                controlSize: Kit.Small
                enabled: !tab.isWorking
                anchors.verticalCenter: parent.verticalCenter
                onClicked: tab.refresh()
                ToolTipText {
                    text: qsTr("Check the service status again")
                    shown: refreshButton.hovered
                }
                Accessible.name: qsTr("Check the service status again")
            }
        }
        SettingsNoticeRow {
            objectName: "approvalNotice"
            visible: tab.showsApproval
            kind: SettingsKit.Warning
            text: qsTr("Allow Skeldrin in systemd so the background service can run.")
            SecondaryButton {
                id: allowButton
                objectName: "allowService"
                text: qsTr("Allow Skeldrin")
                controlSize: Kit.Small
                onClicked: tab.openLoginItems()
                ToolTipText {
                    text: allowButton.Accessible.description
                    shown: allowButton.hovered
                }
                Accessible.description: qsTr("Unmask Skeldrin's systemd user service (systemctl --user unmask %1)").arg(tab.unitName)
            }
        }
        SettingsNoticeRow {
            objectName: "serviceStateNotice"
            visible: tab.stateNotice !== ""
            kind: tab.stateNoticeIsError ? SettingsKit.Error : SettingsKit.Warning
            text: tab.stateNotice
        }
        SettingsNoticeRow {
            objectName: "restartNotice"
            readonly property IdleRestart restart: tab.restart
            visible: restart !== null && (restart.isWaiting || restart.error !== "")
            kind: restart !== null && restart.isWaiting ? SettingsKit.Waiting : SettingsKit.Warning
            text: restart === null ? "" : restart.isWaiting ? restart.statusText : restart.error
            SecondaryButton {
                objectName: "cancelRestart"
                visible: tab.restart !== null && tab.restart.isWaiting
                text: tab.restart !== null ? tab.restart.cancelTitle : ""
                controlSize: Kit.Small
                onClicked: tab.restart.cancel()
                Accessible.description: qsTr("Resume the fleet and leave the service running")
            }
        }
        SettingsCell {
            visible: tab.showsResult
            ServiceResultView {
                service: App.service
                Layout.fillWidth: true
            }
        }
        actions: [
            SecondaryButton {
                id: uninstallButton
                objectName: "uninstallService"
                text: qsTr("Stop & Uninstall")
                controlSize: Kit.Small
                enabled: tab.canChangeService
                onClicked: tab.uninstall()
                ToolTipText {
                    text: uninstallButton.Accessible.description
                    shown: uninstallButton.hovered
                }
                Accessible.description: tab.serviceProblem !== "" ? tab.serviceProblem : qsTr("Stop the daemon and remove it from the systemd user services")
            },
            SecondaryButton {
                id: installButton
                objectName: "installService"
                text: tab.installTitle
                controlSize: Kit.Small
                enabled: tab.canChangeService
                onClicked: tab.install()
                ToolTipText {
                    text: installButton.Accessible.description
                    shown: installButton.hovered
                }
                Accessible.description: tab.serviceProblem !== "" ? tab.serviceProblem : qsTr("Register the background service with systemd and (re)start the daemon")
            }
        ]
    }

    SettingsSection {
        objectName: "watch"
        title: qsTr("Watch")
        footer: tab.watchFooter
        SettingsRow {
            label: qsTr("Daemon URL")
            RowLayout {
                spacing: Theme.spacingM
                ThemedTextField {
                    id: urlField
                    objectName: "daemonURL"
                    mono: true
                    prompt: tab.defaultURL
                    text: tab.draft
                    width: 250
                    Layout.preferredWidth: 250
                    input.Accessible.name: qsTr("Daemon URL")
                    onAccepted: tab.save()
                    Connections {
                        target: urlField.input
                        function onTextEdited() { tab.draft = urlField.text }
                    }
                }
                PrimaryButton {
                    objectName: "saveURL"
                    text: qsTr("Save")
                    controlSize: Kit.Small
                    onClicked: tab.save()
                }
            }
        }
        SettingsNoticeRow {
            objectName: "urlError"
            visible: tab.urlError !== ""
            kind: SettingsKit.Error
            text: tab.urlError
        }
        actions: [
            SecondaryButton {
                objectName: "resetURL"
                text: qsTr("Reset to Default")
                controlSize: Kit.Small
                onClicked: tab.resetToDefault()
            }
        ]
    }

    SettingsSection {
        objectName: "lanDashboard"
        title: qsTr("LAN dashboard")
        footer: tab.lanFooter
        SettingsRow {
            label: qsTr("Address")
            detail: tab.otherAddresses
            SelectableLine {
                objectName: "lanAddress"
                text: tab.lanAddress
                font.family: Theme.monoFamily
                font.pixelSize: Theme.smallSize
                elide: Text.ElideMiddle
                width: Math.min(implicitWidth, 300)
                height: implicitHeight
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        actions: [
            SecondaryButton {
                id: qrButton
                objectName: "showQR"
                text: qsTr("Show QR Code…")
                controlSize: Kit.Small
                enabled: tab.canOpenDashboard
                onClicked: App.windows.open("phone-qr")
                ToolTipText {
                    text: qrButton.Accessible.description
                    shown: qrButton.hovered
                }
                Accessible.description: tab.canOpenDashboard ? qsTr("Show a QR code that opens the dashboard on your phone") : tab.dashboardProblem
            }
        ]
    }

    SettingsSection {
        objectName: "logsAndDashboard"
        title: qsTr("Logs & dashboard")
        SettingsRow {
            label: qsTr("Logs")
            detail: tab.logsDetail
            SecondaryButton {
                id: logsButton
                objectName: "openLogs"
                text: qsTr("Open in File Manager")
                controlSize: Kit.Small
                onClicked: tab.openLogs()
                ToolTipText {
                    text: tab.logsPath
                    shown: logsButton.hovered
                }
                Accessible.description: tab.logsPath
            }
        }
        SettingsRow {
            label: qsTr("Dashboard")
            detail: tab.dashboardURL
            SecondaryButton {
                id: browserButton
                objectName: "openDashboard"
                text: qsTr("Open in Browser")
                controlSize: Kit.Small
                enabled: tab.canOpenDashboard
                onClicked: tab.openDashboard()
                ToolTipText {
                    text: browserButton.Accessible.description
                    shown: browserButton.hovered
                }
                Accessible.description: tab.canOpenDashboard ? qsTr("Open %1 in your browser").arg(tab.dashboardURL) : tab.dashboardProblem
            }
        }
        SettingsNoticeRow {
            objectName: "dashboardProblem"
            visible: !tab.canOpenDashboard
            kind: SettingsKit.Warning
            text: tab.dashboardProblem
        }
        SettingsNoticeRow {
            objectName: "openError"
            visible: tab.openError !== ""
            kind: SettingsKit.Error
            text: tab.openError
        }
    }
}
