import QtQuick
import Skeldrin

// "Advanced": its page is still to come.
SettingsPage {
    SettingsSection {
        title: qsTr("Advanced")
        SettingsNoticeRow {
            kind: SettingsKit.Info
            text: qsTr("These settings are not available yet.")
        }
    }
}
