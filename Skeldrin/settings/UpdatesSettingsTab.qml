import QtQuick
import Skeldrin

// "Updates": its page is still to come.
SettingsPage {
    SettingsSection {
        title: qsTr("Updates")
        SettingsNoticeRow {
            kind: SettingsKit.Info
            text: qsTr("These settings are not available yet.")
        }
    }
}
