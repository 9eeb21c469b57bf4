import QtQuick
import Skeldrin

// "General": opening at login, the tray and the taskbar, the theme, and notifications.
SettingsPage {
    id: page
    // Read again whenever the window comes back or forward: the desktop's own startup settings may
    // have changed the entry meanwhile.
    readonly property bool inFront: Window.active && Window.visibility !== Window.Hidden
    onInFrontChanged: if (inFront) general.loginItem.refresh()

    GeneralSettingsModel {
        id: general
        objectName: "generalModel"
        preferences: App.preferences
        notifier: App.notifier
    }

    SettingsSection {
        title: general.startupTitle
        SettingsRow {
            label: general.launchLabel
            detail: general.launchDetail
            SettingsSwitch {
                objectName: "launchAtLogin"
                text: general.launchLabel
                on: general.loginItem.enabled
                known: general.loginItem.known
                onFlipped: wanted => general.loginItem.set(wanted)
            }
        }
        SettingsNoticeRow {
            visible: general.loginItem.error !== ""
            kind: SettingsKit.Error
            text: general.loginItem.error
        }
    }
    SettingsSection {
        title: general.presenceTitle
        footer: general.presenceFooter
        SettingsRow {
            label: general.trayLabel
            detail: general.trayDetail
            SettingsSwitch {
                objectName: "showInTray"
                text: general.trayLabel
                on: general.showInTray
                enabled: general.traySwitchEnabled
                onFlipped: wanted => general.setShowInTray(wanted)
            }
        }
        SettingsRow {
            label: general.taskbarLabel
            SettingsSwitch {
                objectName: "showInTaskbar"
                text: general.taskbarLabel
                on: general.showInTaskbar
                enabled: general.taskbarSwitchEnabled
                onFlipped: wanted => general.setShowInTaskbar(wanted)
            }
        }
    }
    SettingsSection {
        title: general.appearanceTitle
        SettingsRow {
            label: general.themeLabel
            AppearancePicker {
                appearance: App.appearance
                labelShown: false
            }
        }
    }
    SettingsSection {
        title: general.notificationsTitle
        SettingsRow {
            label: general.notifyLabel
            detail: general.notifyDetail
            ActivitySpinner {
                visible: general.requestingNotifications
                anchors.verticalCenter: parent.verticalCenter
            }
            SettingsSwitch {
                objectName: "notify"
                text: general.notifyLabel
                on: general.notify
                enabled: !general.requestingNotifications
                onFlipped: wanted => general.setNotifications(wanted)
            }
        }
        SettingsNoticeRow {
            visible: general.notificationError !== ""
            kind: SettingsKit.Error
            text: general.notificationError
        }
    }
}
