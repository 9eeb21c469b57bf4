import QtQuick
import Skeldrin

// "Fleet": its page is still to come.
SettingsPage {
    SettingsSection {
        title: qsTr("Fleet")
        SettingsNoticeRow {
            kind: SettingsKit.Info
            text: qsTr("These settings are not available yet.")
        }
    }
}
