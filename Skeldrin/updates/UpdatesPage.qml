import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// The settings window's Updates tab: the app's version and last check, the last update problem,
// the update waiting to install or the gate's status, and the automatic-update choices. Every
// text and rule comes from UpdatesPageModel; the controls write to the update coordinator.
SettingsPage {
    id: page
    objectName: "updatesPage"
    // The app's update coordinator (App.updates).
    property UpdateCoordinator updates
    readonly property UpdatesPageModel model: pageModel

    Component.onCompleted: pageModel.refresh()

    UpdatesPageModel {
        id: pageModel
        updates: page.updates
    }

    SettingsSection {
        objectName: "appSection"
        title: qsTr("Skeldrin")

        SettingsRow {
            label: qsTr("Version")
            MonoText {
                objectName: "version"
                text: pageModel.versionText
                font.pixelSize: Theme.smallSize
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        SettingsRow {
            label: qsTr("Last checked")
            BodyText {
                objectName: "lastChecked"
                text: pageModel.lastCheckedText
                color: pageModel.lastCheckedMuted ? Theme.muted : Theme.foreground
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        SettingsNoticeRow {
            objectName: "checkAnswer"
            visible: pageModel.checkAnswerText !== ""
            text: pageModel.checkAnswerText
            kind: SettingsKit.Success
        }
        SettingsNoticeRow {
            objectName: "updatesUnavailable"
            visible: pageModel.unavailableText !== ""
            text: pageModel.unavailableText
            kind: SettingsKit.Info
        }
        SettingsNoticeRow {
            objectName: "updateError"
            visible: pageModel.errorText !== ""
            text: pageModel.errorText
            kind: SettingsKit.Error

            PrimaryButton {
                objectName: "resumeFleet"
                visible: pageModel.offersResume
                controlSize: Kit.Small
                text: qsTr("Resume Fleet")
                onClicked: pageModel.resumeFleet()
            }
        }

        actions: [
            SecondaryButton {
                objectName: "releaseNotes"
                text: qsTr("Release Notes\u2026")
                onClicked: sheet.open()
            },
            PrimaryButton {
                objectName: "checkNow"
                text: qsTr("Check Now")
                enabled: pageModel.canCheck
                onClicked: pageModel.checkNow()
            }
        ]
    }

    SettingsSection {
        objectName: "middleSection"
        visible: pageModel.middleTitle !== ""
        title: pageModel.middleTitle

        SettingsNoticeRow {
            objectName: "gateStatus"
            visible: pageModel.statusText !== ""
            text: pageModel.statusText
            kind: SettingsKit.Waiting
        }
        SettingsCell {
            visible: pageModel.hasNotes

            ReleaseNotesText {
                objectName: "pendingNotes"
                Layout.fillWidth: true
                Layout.topMargin: Theme.spacingXS
                Layout.bottomMargin: Theme.spacingXS
                html: pageModel.notesHtml
                error: pageModel.notesError
                raw: pageModel.notesRaw
                url: pageModel.notesUrl
                shortened: pageModel.notesShortened
            }
        }
    }

    SettingsSection {
        objectName: "automaticSection"
        title: qsTr("Automatic updates")
        footer: pageModel.footer

        SettingsRow {
            label: qsTr("Check for updates automatically")
            SettingsSwitch {
                objectName: "checksAutomatically"
                text: qsTr("Check for updates automatically")
                enabled: pageModel.controlsEnabled
                on: pageModel.checksAutomatically
                onFlipped: on => pageModel.checksAutomatically = on
            }
        }
        SettingsRow {
            label: qsTr("Download and install automatically")
            SettingsSwitch {
                objectName: "downloadsAutomatically"
                text: qsTr("Download and install automatically")
                enabled: pageModel.downloadsEnabled
                on: pageModel.downloadsAutomatically
                onFlipped: on => pageModel.downloadsAutomatically = on
            }
        }
        SettingsRow {
            label: qsTr("Only install during quiet hours")
            SettingsSwitch {
                objectName: "quietHours"
                text: qsTr("Only install during quiet hours")
                enabled: pageModel.controlsEnabled
                on: pageModel.quietHours
                onFlipped: on => pageModel.quietHours = on
            }
        }
        SettingsRow {
            objectName: "quietHoursRow"
            visible: pageModel.quietHours
            label: qsTr("Quiet hours")

            Row {
                spacing: Theme.spacingS
                enabled: pageModel.controlsEnabled
                HourPicker {
                    objectName: "quietStart"
                    label: qsTr("From")
                    model: pageModel.hourLabels
                    hour: pageModel.quietStart
                    onPicked: hour => pageModel.quietStart = hour
                }
                BodyText {
                    text: qsTr("to")
                    color: Theme.muted
                    anchors.verticalCenter: parent.verticalCenter
                }
                HourPicker {
                    objectName: "quietEnd"
                    label: qsTr("Until")
                    model: pageModel.hourLabels
                    hour: pageModel.quietEnd
                    onPicked: hour => pageModel.quietEnd = hour
                }
            }
        }
    }

    // The app's releases, with the feed's newest above them when the changelog lacks it.
    Popup {
        id: sheet
        objectName: "releaseNotesSheet"
        parent: Overlay.overlay
        modal: true
        focus: true
        anchors.centerIn: parent
        width: Math.max(480, Math.min(640, (parent ? parent.width : 0) - 40))
        height: Math.max(420, Math.min(720, (parent ? parent.height : 0) - 40))
        padding: 0
        onOpened: changelog.reload()
        background: Rectangle {
            color: Theme.background
            radius: 10
            border.width: 1
            border.color: Theme.border
        }

        ChangelogModel {
            id: changelog
            updates: page.updates
        }
        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            ChangelogView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                model: changelog
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.border
            }
            PrimaryButton {
                objectName: "releaseNotesDone"
                Layout.alignment: Qt.AlignRight
                Layout.margins: Theme.spacingXL
                text: qsTr("Done")
                onClicked: sheet.close()
            }
        }
    }
}
