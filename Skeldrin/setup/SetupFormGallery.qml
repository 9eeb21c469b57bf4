import QtQuick
import QtQuick.Layouts
import Skeldrin

// The setup form's small views in their states on the grid background, for screenshots: the
// runner-count picker, the service result and the start-runners error view per kind of error.
Item {
    id: demo
    required property StartRunnersErrorModel moveError
    required property StartRunnersErrorModel tokenError
    required property StartRunnersErrorModel approvalError
    required property StartRunnersErrorModel runnerError
    // Capacities of 5, 8 and 4 runners.
    required property runnerCapacity fiveRunners
    required property runnerCapacity eightRunners
    required property runnerCapacity fourRunners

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

        ColumnLayout {
            spacing: Theme.spacing4XL
            Layout.preferredWidth: 420
            Layout.alignment: Qt.AlignTop
            GalleryCard {
                title: "Runner count"
                Layout.fillWidth: true
                RowLayout {
                    spacing: Theme.spacingXL
                    RunnerCountPicker {
                        id: five
                        capacity: demo.fiveRunners
                        selection: 3
                        onChosen: count => five.selection = count
                    }
                    RunnerCountPicker {
                        capacity: demo.eightRunners
                        selection: 1
                    }
                }
                RowLayout {
                    spacing: Theme.spacingXL
                    // A saved count above what this computer carries.
                    RunnerCountPicker {
                        capacity: demo.fourRunners
                        selection: 12
                    }
                    CaptionText { text: "saved 12, capacity 4" }
                }
            }
            GalleryCard {
                title: "Service result"
                Layout.fillWidth: true
                ServiceResultView {
                    service: null
                    kind: ServiceResultKind.Error
                    text: "systemd didn't register Skeldrin's background service: Failed to enable unit: Unit file com.skeldrin.daemon.service does not exist."
                    Layout.fillWidth: true
                }
                ServiceResultView {
                    service: null
                    kind: ServiceResultKind.Output
                    text: "Wrote /home/ada/.skeldrin/config.json (targets: acme/web, org:acme; 4 slots).\nCreated symlink /home/ada/.config/systemd/user/default.target.wants/com.skeldrin.daemon.service \u2192 /opt/Skeldrin.app/Contents/Library/systemd/com.skeldrin.daemon.service.\nBackground service started."
                    Layout.fillWidth: true
                }
            }
        }
        GalleryCard {
            title: "Start runners errors"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            StartRunnersErrorView { model: demo.moveError; Layout.fillWidth: true }
            StartRunnersErrorView { model: demo.tokenError; Layout.fillWidth: true }
            StartRunnersErrorView { model: demo.approvalError; Layout.fillWidth: true }
            StartRunnersErrorView { model: demo.runnerError; Layout.fillWidth: true }
        }
    }
}
