import QtQuick
import QtQuick.Layouts
import Skeldrin

// Every component of the kit in every state, on the grid background: for screenshots and tests.
Item {
    id: gallery
    implicitWidth: 1120
    implicitHeight: columns.implicitHeight + 64
    // The app's Appearance, when the gallery runs in a window of its own.
    property var appearance: null

    // Each colour of the theme, and each tone of a state, with its name.
    readonly property var colors: [[ThemeColor.Background, "background"], [ThemeColor.Surface, "surface"],
        [ThemeColor.SubtleFill, "subtleFill"], [ThemeColor.CardFill, "cardFill"], [ThemeColor.RowAlt, "rowAlt"],
        [ThemeColor.Border, "border"], [ThemeColor.Foreground, "foreground"], [ThemeColor.Muted, "muted"],
        [ThemeColor.Faint, "faint"], [ThemeColor.Idle, "idle"], [ThemeColor.Busy, "busy"],
        [ThemeColor.Warning, "warning"], [ThemeColor.Error, "error"], [ThemeColor.Transition, "transition"],
        [ThemeColor.GridLine, "gridLine"], [ThemeColor.OnForeground, "onForeground"]]
    readonly property var tones: [[ThemeColor.Idle, "idle"], [ThemeColor.Busy, "busy"], [ThemeColor.Warning, "warning"],
        [ThemeColor.Error, "error"], [ThemeColor.Transition, "transition"], [ThemeColor.Faint, "faint"]]
    readonly property var sizes: [[Kit.Small, "small"], [Kit.Regular, "regular"], [Kit.Large, "large"]]

    GridBackground {
        anchors.fill: parent
    }

    GridLayout {
        id: columns
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Theme.spacing6XL
        columns: 2
        columnSpacing: Theme.spacing4XL
        rowSpacing: Theme.spacing4XL

        RowLayout {
            Layout.columnSpan: 2
            spacing: Theme.spacing2XL
            BrandMark { size: 20 }
            MonoText {
                text: "UI kit"
                color: Theme.muted
                Layout.alignment: Qt.AlignVCenter
            }
            Item { Layout.fillWidth: true }
            Loader {
                active: gallery.appearance !== null
                // Unbound: Qt 6.4's Loader cannot load a component of a file marked Bound.
                sourceComponent: AppearancePicker { appearance: gallery.appearance } // qmllint disable unqualified
            }
        }

        GalleryCard {
            title: "Buttons"
            Layout.columnSpan: 2
            Layout.fillWidth: true
            GridLayout {
                columns: 7
                columnSpacing: 18  // no-token: the gallery's own table of buttons
                rowSpacing: Theme.spacing2XL
                Item { implicitWidth: 1 }
                Repeater {
                    model: ["small", "regular", "large", "disabled", "pressed", "focused"]
                    Eyebrow { required property string modelData; text: modelData; color: Theme.faint }
                }
                CaptionText { text: "Primary"; Layout.alignment: Qt.AlignVCenter }
                Repeater {
                    model: gallery.sizes
                    PrimaryButton { required property var modelData; text: "Save"; controlSize: modelData[0] }
                }
                PrimaryButton { text: "Save"; enabled: false }
                PrimaryButton { text: "Save"; down: true }
                PrimaryButton { text: "Save"; focusRingShown: true }
                CaptionText { text: "Secondary"; Layout.alignment: Qt.AlignVCenter }
                Repeater {
                    model: gallery.sizes
                    SecondaryButton { required property var modelData; text: "Cancel"; controlSize: modelData[0] }
                }
                SecondaryButton { text: "Cancel"; enabled: false }
                SecondaryButton { text: "Cancel"; down: true }
                SecondaryButton { text: "Cancel"; focusRingShown: true }
                CaptionText { text: "With symbol"; Layout.alignment: Qt.AlignVCenter }
                PrimaryButton { text: "Start runners"; symbol: "arrow.clockwise"; controlSize: Kit.Small }
                SecondaryButton { symbol: "arrow.clockwise"; controlSize: Kit.Small }
                SecondaryButton { text: "Show QR code"; symbol: "qrcode" }
                Item { implicitWidth: 1 }
                Item { implicitWidth: 1 }
                Item { implicitWidth: 1 }
                CaptionText { text: "Quiet, link"; Layout.alignment: Qt.AlignVCenter }
                QuietButton { text: "Dismiss"; Layout.alignment: Qt.AlignVCenter }
                QuietButton { text: "Dismiss"; down: true; Layout.alignment: Qt.AlignVCenter }
                LinkButton { text: "Open the dashboard"; Layout.alignment: Qt.AlignVCenter }
                LinkButton { text: "Focused link"; focusRingShown: true; Layout.alignment: Qt.AlignVCenter }
                LinkButton { text: "Pressed link"; down: true; Layout.alignment: Qt.AlignVCenter }
                Item { implicitWidth: 1 }
            }
        }

        GalleryCard {
            title: "Fields"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            ColumnLayout {
                spacing: Theme.spacingL
                Layout.fillWidth: true
                ThemedTextField { prompt: "owner/repo or org:name"; Layout.fillWidth: true }
                ThemedTextField { text: "skeldrin/runners"; mono: true; Layout.fillWidth: true }
                ThemedTextField {
                    id: focusedField
                    text: "ghp_example"
                    secure: true
                    Layout.fillWidth: true
                    focused: true
                    SymbolIcon { symbol: "xmark.circle.fill"; color: Theme.faint; size: 14 }
                }
                ThemedTextArea {
                    text: "What happened, what you expected,\nand steps to reproduce."
                    Layout.fillWidth: true
                    Layout.preferredHeight: 64
                }
                ThemedSwitch { text: "Include diagnostics"; Layout.fillWidth: true }
                ThemedSwitch { text: "Include diagnostics"; checked: true; Layout.fillWidth: true }
                DisclosureButton { text: "Preview what will be sent"; checked: true }
            }
        }

        GalleryCard {
            title: "Messages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            InlineMessage {
                kind: Kit.Error
                text: "GitHub rejected the token (HTTP 401). Sign in again to give the daemon a new one."
                Layout.fillWidth: true
            }
            InlineMessage {
                kind: Kit.Warning
                text: "The runner service is restarting."
                Layout.fillWidth: true
            }
            InlineMessage {
                kind: Kit.Success
                text: "Runners are up for skeldrin/runners."
                Layout.fillWidth: true
            }
        }

        GalleryCard {
            title: "Colours"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            GridLayout {
                columns: 4
                columnSpacing: Theme.spacingXL
                rowSpacing: Theme.spacingL
                Repeater {
                    model: gallery.colors
                    RowLayout {
                        id: swatch
                        required property var modelData
                        spacing: Theme.spacingM
                        Rectangle {
                            implicitWidth: 18
                            implicitHeight: 18
                            radius: 5
                            color: Theme.color(swatch.modelData[0])
                            border.width: 1
                            border.color: Theme.border
                        }
                        MonoText {
                            text: swatch.modelData[1]
                            font.pixelSize: Theme.labelSize
                            color: Theme.muted
                            Layout.preferredWidth: 78
                        }
                    }
                }
            }
        }

        GalleryCard {
            title: "Status and brand"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            RowLayout {
                spacing: Theme.spacing3XL
                Repeater {
                    model: gallery.tones
                    RowLayout {
                        id: toneRow
                        required property var modelData
                        spacing: Theme.spacingS
                        StatusDot { size: 7; color: Theme.color(toneRow.modelData[0]) }
                        CaptionText { text: toneRow.modelData[1] }
                    }
                }
            }
            RowLayout {
                spacing: Theme.spacing5XL
                BrandMark { size: 14 }
                BrandMark { size: 20; showsWordmark: false }
                Image { source: "image://brand/menubar?color=" + Theme.foreground.toString().slice(1); sourceSize.width: 18; sourceSize.height: 18 }
                Image { source: "image://brand/menubar-dotted?color=" + Theme.foreground.toString().slice(1); sourceSize.width: 18; sourceSize.height: 18 }
                Image { source: "image://brand/menubar-dotted?color=" + Theme.foreground.toString().slice(1); sourceSize.width: 36; sourceSize.height: 36 }
            }
        }

        GalleryCard {
            title: "GitHub account"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            GitHubIdentityCard {
                login: "octocat"
                name: "The Octocat"
                caption: "Signed in with the gh tool"
                Layout.fillWidth: true
                SecondaryButton { text: "Sign out"; controlSize: Kit.Small }
            }
            GitHubIdentityCard {
                login: "hubot"
                compact: true
                Layout.fillWidth: true
            }
            CommandRow {
                command: "gh auth refresh -h github.com -s admin:org"
                Layout.fillWidth: true
            }
        }

        GalleryCard {
            title: "Sign-in code"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            DeviceCodePanel {
                Layout.fillWidth: true
                implicitHeight: 190
                signIn: QtObject {
                    property int deviceStatus: GitHubSignIn.Waiting
                    property string deviceUserCode: "WDJB-MJHT"
                    property string deviceError: ""
                    property bool codeCopied: true
                    property url deviceVerificationURI: "https://github.com/login/device"
                    function startSignIn(scopes) {}
                    function copyCode() {}
                    function cancelSignIn() {}
                }
            }
        }

        GalleryCard {
            title: "Symbols"
            Layout.columnSpan: 2
            Layout.fillWidth: true
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spacing2XL
                Repeater {
                    model: [
                        "arrow.clockwise", "arrow.down.circle", "book.closed", "building.2",
                        "checkmark", "checkmark.circle", "checkmark.circle.fill", "checkmark.square.fill",
                        "chevron.right", "chevron.up.chevron.down", "clock", "clock.arrow.circlepath",
                        "ellipsis", "exclamationmark.circle.fill", "exclamationmark.triangle",
                        "exclamationmark.triangle.fill", "gauge.with.dots.needle.33percent", "gearshape",
                        "hourglass", "info.circle", "line.3.horizontal.decrease", "lock",
                        "magnifyingglass", "person.crop.circle", "play.rectangle", "qrcode", "server.rack",
                        "server.rack.badge.exclamationmark", "shippingbox", "slider.horizontal.3", "square",
                        "square.grid.2x2", "xmark", "xmark.circle.fill", "xmark.octagon.fill"]
                    SymbolIcon {
                        required property string modelData
                        symbol: modelData
                        color: Theme.foreground
                        size: 16
                    }
                }
            }
        }
    }
}
