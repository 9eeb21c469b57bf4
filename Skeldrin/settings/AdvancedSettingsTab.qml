import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// "Advanced": where the secrets are kept, the admin token of the watched daemon, the diagnostics
// export, the setup steps again, and deleting the local history. Each outcome shows under the row
// that started it. The page is made afresh each time the tab is chosen, so the vault and the
// token are read again then.
SettingsPage {
    id: page
    readonly property AdvancedSettingsTabModel model: advanced

    AdvancedSettingsTabModel {
        id: advanced
        objectName: "advancedModel"
        services: App.services
        history: App.history
    }
    DiagnosticsExportModel {
        id: exporter
        objectName: "exportModel"
        fleet: App.fleet
        github: App.github
    }
    Component.onCompleted: advanced.shown()

    SettingsSection {
        objectName: "secrets"
        visible: advanced.showsVaultNotice
        title: advanced.vaultTitle
        footer: advanced.vaultFooter
        SettingsNoticeRow {
            kind: SettingsKit.Warning
            text: advanced.vaultText
            SecondaryButton {
                objectName: "useKeychain"
                visible: advanced.vaultAction !== ""
                enabled: !advanced.movingSecrets
                text: advanced.vaultAction
                controlSize: Kit.Small
                onClicked: advanced.useKeychain()
            }
        }
        SettingsNoticeRow {
            visible: advanced.vaultError !== ""
            kind: SettingsKit.Error
            text: advanced.vaultError
        }
    }

    SettingsSection {
        objectName: "adminToken"
        title: qsTr("Admin token")
        footer: advanced.tokenFooter
        SettingsRow {
            label: qsTr("Token")
            detail: advanced.tokenDetail
            RowLayout {
                spacing: Theme.spacingM
                ThemedTextField {
                    objectName: "tokenField"
                    secure: true
                    prompt: advanced.tokenPrompt
                    text: advanced.token
                    onTextChanged: advanced.token = text
                    onAccepted: advanced.submitToken()
                    width: 230
                    Layout.preferredWidth: 230
                    input.Accessible.name: qsTr("Token")
                }
                SecondaryButton {
                    objectName: "removeToken"
                    visible: advanced.hasStoredToken
                    text: qsTr("Remove")
                    controlSize: Kit.Small
                    onClicked: advanced.removeToken()
                }
                PrimaryButton {
                    objectName: "saveToken"
                    text: qsTr("Save")
                    controlSize: Kit.Small
                    enabled: advanced.canSaveToken
                    onClicked: advanced.saveToken()
                }
            }
        }
        SettingsNoticeRow {
            visible: advanced.tokenMessage !== ""
            kind: advanced.tokenMessageKind
            text: advanced.tokenMessage
        }
    }

    SettingsSection {
        objectName: "support"
        title: qsTr("Support")
        SettingsRow {
            label: qsTr("Export diagnostics")
            detail: qsTr("App, OS and daemon status as a text file.")
            RowLayout {
                spacing: Theme.spacingM
                ActivitySpinner {
                    visible: exporter.exporting
                    size: 14
                }
                SecondaryButton {
                    objectName: "exportDiagnostics"
                    text: qsTr("Export…")
                    controlSize: Kit.Small
                    enabled: !exporter.exporting
                    onClicked: exporter.exportDiagnostics()
                }
            }
        }
        SettingsNoticeRow {
            visible: exporter.message !== ""
            kind: exporter.failed ? SettingsKit.Error : SettingsKit.Success
            text: exporter.message
        }
        SettingsRow {
            label: qsTr("Run setup again")
            detail: qsTr("Shows the setup steps in the main window.")
            SecondaryButton {
                objectName: "resetOnboarding"
                text: qsTr("Reset Onboarding")
                controlSize: Kit.Small
                onClicked: App.firstRun.resetOnboarding()
            }
        }
    }

    SettingsSection {
        objectName: "localHistory"
        title: qsTr("Local history")
        SettingsRow {
            label: qsTr("Reset local history")
            detail: qsTr("Deletes archived events and update records. Runners are not affected.")
            SecondaryButton {
                objectName: "resetHistory"
                text: qsTr("Reset…")
                controlSize: Kit.Small
                enabled: !advanced.deletingHistory
                onClicked: confirmReset.open()
            }
        }
        SettingsNoticeRow {
            visible: advanced.historyMessage !== ""
            kind: advanced.historyMessageKind
            text: advanced.historyMessage
        }
    }

    ConfirmDialog {
        id: confirmReset
        objectName: "confirmReset"
        parent: Overlay.overlay
        title: qsTr("Delete all local history?")
        message: qsTr("Archived events and update records are removed. This cannot be undone.")
        confirmText: qsTr("Delete History")
        onConfirmed: advanced.deleteHistory()
    }
}
