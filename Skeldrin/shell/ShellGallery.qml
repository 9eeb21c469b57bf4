import QtQuick
import QtQuick.Layouts
import Skeldrin

// The shell's small views in their states, with their texts given, on the grid background: for
// screenshots of the sidebar footer, the attention card and the reconnecting banner.
Item {
    id: demo
    implicitWidth: 1120
    implicitHeight: content.implicitHeight + 64

    GridBackground {
        anchors.fill: parent
    }

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Theme.spacing6XL
        spacing: Theme.spacing4XL
        // The sidebar's footer in its states, on the sidebar's own colour.
        Rectangle {
            color: Theme.surface
            radius: Theme.radius
            border.width: 1
            border.color: Theme.border
            Layout.preferredWidth: 240
            Layout.alignment: Qt.AlignTop
            implicitHeight: footers.implicitHeight
            Column {
                id: footers
                width: parent.width
                SidebarFooter { width: parent.width; headline: "Connecting\u2026"; detail: "127.0.0.1"; tone: ThemeColor.Error }
                SidebarFooter { width: parent.width; headline: "Not connected"; detail: "127.0.0.1"; tone: ThemeColor.Error }
                SidebarFooter { width: parent.width; headline: "2 of 6 busy"; detail: "4 slots \u00b7 updated 3s ago"; tone: ThemeColor.Idle }
                SidebarFooter { width: parent.width; headline: "0 of 4 busy"; detail: "4 slots \u00b7 updated 2m ago"; tone: ThemeColor.Warning }
            }
        }
        ColumnLayout {
            spacing: Theme.spacingXL
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            AttentionCard {
                Layout.fillWidth: true
                items: [
                    { id: "poll-acme/web", title: "GitHub can't find acme/web: check the name and that the token can see it.", detail: "list runners: HTTP 404", action: "openFleetSettings" },
                    { id: "backoff", title: "2 runners are retrying after errors.", detail: "skeldrin-acme-1: exit status 1\nskeldrin-acme-2: exit status 1", action: "showRunners" },
                    { id: "capacity-0", title: "Sessions are parked: the disk is nearly full.", detail: "disk is nearly full" }
                ]
            }
            AttentionCard {
                Layout.fillWidth: true
                items: [
                    { id: "fetch", title: "Lost contact with the background service; numbers may be out of date.", detail: "Could not connect to the daemon at http://127.0.0.1:8825." },
                    { id: "backoff", title: "1 runner is retrying after an error.", detail: "skeldrin-acme-1: exit status 1", action: "showRunners" }
                ]
                Component.onCompleted: {
                    model.expanded = true
                    model.showsDetails = true
                }
            }
            AttentionCard {
                Layout.fillWidth: true
                items: [{ id: "backoff", title: "1 runner is retrying after an error.", action: "showRunners" }]
            }
            Rectangle {
                color: Theme.background
                border.width: 1
                border.color: Theme.border
                radius: Theme.radius
                clip: true
                Layout.fillWidth: true
                implicitHeight: banners.implicitHeight
                Column {
                    id: banners
                    width: parent.width
                    ReconnectingBanner { width: parent.width }
                    ReconnectingBanner { width: parent.width; offersRestart: true }
                    ReconnectingBanner { width: parent.width; offersRestart: true; isRestarting: true; restartTitle: "Restarting\u2026" }
                    ReconnectingBanner {
                        width: parent.width
                        offersRestart: true
                        restartError: "systemctl --user restart com.skeldrin.daemon.service failed (exit 5): Unit com.skeldrin.daemon.service not found."
                    }
                    ReconnectingBanner {
                        width: parent.width
                        isDown: true
                        offersRestart: true
                        message: "The Skeldrin service is stopped."
                        restartTitle: "Start service"
                        dotColor: Theme.faint
                    }
                    ReconnectingBanner {
                        width: parent.width
                        isDown: true
                        offersRestart: true
                        message: "The Skeldrin service failed."
                        detail: "exit code 1: skeldrin: listen tcp 127.0.0.1:8825: bind: address already in use"
                        restartTitle: "Start service"
                        dotColor: Theme.error
                    }
                    ReconnectingBanner {
                        width: parent.width
                        isDown: true
                        offersRestart: true
                        message: "The Skeldrin service keeps failing."
                        detail: "The daemon can't use its configuration (parse config ~/.skeldrin/config.json: line 1, column 40: unexpected end of input). Correct the file, or move it aside and set up again, then start the service."
                        restartTitle: "Start service"
                        dotColor: Theme.error
                    }
                    ReconnectingBanner {
                        width: parent.width
                        isDown: true
                        offersRestart: false
                        message: "Another daemon answers on this computer."
                        detail: "The daemon at http://127.0.0.1:8825 is not the one Skeldrin's service runs: perhaps a skeldrin serve started in a terminal. The two ways of running don't mix: stop that daemon, then choose Start in Settings \u203a Fleet so that Skeldrin's own service serves your runners."
                        dotColor: Theme.error
                    }
                }
            }
        }
    }
}
