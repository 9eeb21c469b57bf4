pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Skeldrin

// The tray's panel: the watched daemon, the runners, this computer's meters, the first
// attention item and the ways into the app. The model holds every text and rule.
Window {
    id: panel
    property MenuPanelModel model

    objectName: "menuPanel"
    title: qsTr("Skeldrin")
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 320
    height: content.implicitHeight
    color: Theme.background
    visible: false

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.border
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: panel.model.openMain()
    }
    Shortcut {
        sequence: "Escape"
        onActivated: panel.hide()
    }
    Shortcut {
        sequence: "Ctrl+,"
        onActivated: panel.model.trigger("settings")
    }
    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: panel.model.trigger("quit")
    }

    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.width: 1
        border.color: Theme.border
        z: 1
    }

    ColumnLayout {
        id: content
        width: parent.width
        spacing: 0

        // Header
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacing3XL
            Layout.rightMargin: Theme.spacing3XL
            Layout.topMargin: Theme.spacing2XL
            Layout.bottomMargin: Theme.spacingXL
            spacing: Theme.spacingM
            BrandMark {
                size: 12
                showsWordmark: false
            }
            BodyText {
                text: qsTr("Skeldrin")
                font.weight: Font.DemiBold
            }
            CaptionText {
                objectName: "host"
                // Texts are not in the accessibility tree on their own.
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Layout.fillWidth: true
                Layout.rightMargin: Theme.spacingM
                text: panel.model.host
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
            StatusDot {
                objectName: "healthDot"
                visible: panel.model.showsHealth
                size: 8
                color: Theme.color(panel.model.healthTone)
                HoverHandler { id: healthHover }
                ToolTipText {
                    text: panel.model.healthTooltip
                    shown: healthHover.hovered
                }
            }
        }
        Divider {}

        // Counts, or the setup note
        ColumnLayout {
            visible: panel.model.fleetMode
            Layout.fillWidth: true
            Layout.margins: Theme.spacing3XL
            spacing: Theme.spacingM
            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spacingS
                FigureText {
                    objectName: "running"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text + " " + runningLabel.text + " " + capacity.text
                    Layout.alignment: Qt.AlignBaseline
                    text: panel.model.runningText
                    font.pixelSize: Theme.displaySize
                }
                BodyText {
                    id: runningLabel
                    Layout.alignment: Qt.AlignBaseline
                    Accessible.ignored: true
                    text: qsTr("running")
                }
                Item {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 8
                }
                BodyText {
                    id: capacity
                    objectName: "capacity"
                    Accessible.ignored: true
                    Layout.alignment: Qt.AlignBaseline
                    text: panel.model.capacityText
                    color: Theme.muted
                }
            }
            ThinBar {
                Layout.fillWidth: true
                value: panel.model.runningFraction
                barHeight: 4
                tone: Theme.foreground
            }
            CaptionText {
                objectName: "caption"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Layout.fillWidth: true
                text: panel.model.caption
                maximumLineCount: 1
            }
        }
        ColumnLayout {
            visible: !panel.model.fleetMode
            Layout.fillWidth: true
            Layout.margins: Theme.spacing3XL
            spacing: Theme.spacingXS
            BodyText {
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: panel.model.setupTitle
                font.weight: Font.DemiBold
            }
            CaptionText {
                Layout.fillWidth: true
                Layout.maximumWidth: panel.width - 32
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: panel.model.setupCaption
                wrapMode: Text.Wrap
            }
        }
        Divider {}

        // Meters
        ColumnLayout {
            id: meters
            Layout.fillWidth: true
            Layout.margins: Theme.spacing3XL
            spacing: Theme.spacingL
            HoverHandler { id: metersHover }
            ToolTipText {
                text: panel.model.metersTooltip
                shown: metersHover.hovered
            }
            // One row per meter, kept for the panel's life: the model's list is new after each
            // sample, and a Repeater over it would replace its rows every time, leaving this
            // layout to size rows already deleted when the window is resized before its next
            // polish (a window manager's first resize of the panel).
            Repeater {
                model: panel.model.meters.length
                ColumnLayout {
                    id: meter
                    required property int index
                    readonly property var modelData: panel.model.meters[index]
                    objectName: "meter"
                    Layout.fillWidth: true
                    spacing: Theme.spacingXS
                    Accessible.role: Accessible.ProgressBar
                    Accessible.name: meter.modelData.title + " " + meter.modelData.label
                    RowLayout {
                        Layout.fillWidth: true
                        CaptionText {
                            text: meter.modelData.title
                            font.weight: Font.Medium
                        }
                        Item { Layout.fillWidth: true }
                        MonoText {
                            text: meter.modelData.label
                            font.pixelSize: Theme.captionSize
                        }
                    }
                    ThinBar {
                        Layout.fillWidth: true
                        value: meter.modelData.value
                        barHeight: 3
                        tone: meter.modelData.warning ? Theme.warning : Theme.alpha(Theme.foreground, 0.75)
                    }
                }
            }
        }

        // The first attention item
        Divider { visible: panel.model.hasAttention }
        Rectangle {
            objectName: "attention"
            visible: panel.model.hasAttention
            Layout.fillWidth: true
            implicitHeight: attentionRow.implicitHeight + 20
            color: Theme.alpha(Theme.warning, attentionTap.pressed ? 0.14 : 0.07)
            Accessible.role: Accessible.Button
            Accessible.name: panel.model.attentionTitle
            RowLayout {
                id: attentionRow
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: Theme.spacing3XL
                anchors.rightMargin: Theme.spacing3XL
                spacing: Theme.spacingM
                StatusDot {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: Theme.spacingXS
                    size: 7
                    color: Theme.warning
                }
                BodyText {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: panel.model.attentionTitle
                    font.pixelSize: Theme.smallSize
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                }
                SymbolIcon {
                    Layout.leftMargin: Theme.spacingS
                    symbol: "chevron.right"
                    size: 10
                    color: Theme.faint
                }
            }
            TapHandler {
                id: attentionTap
                onTapped: panel.model.openAttention()
            }
            HoverHandler { id: attentionHover }
            ToolTipText {
                text: panel.model.attentionTooltip
                shown: attentionHover.hovered
            }
        }
        Divider {}

        // Footer
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spacing3XL
            Layout.rightMargin: Theme.spacing3XL
            Layout.topMargin: Theme.spacingXL
            Layout.bottomMargin: Theme.spacingXL
            PrimaryButton {
                objectName: "primary"
                controlSize: Kit.Small
                text: panel.model.primaryTitle
                onClicked: panel.model.openMain()
            }
            Item { Layout.fillWidth: true }
            QuietButton {
                id: moreButton
                objectName: "more"
                Accessible.name: qsTr("More")
                implicitWidth: 24
                implicitHeight: 24
                contentItem: SymbolIcon {
                    symbol: "ellipsis"
                    size: 14
                    color: Theme.foreground
                }
                onClicked: moreMenu.popup(moreButton, moreButton.width - moreMenu.width, -moreMenu.height - 6)
                HoverHandler { id: moreHover }
                ToolTipText {
                    text: qsTr("More")
                    shown: moreHover.hovered && !moreMenu.visible
                }
                ThemedMenu {
                    id: moreMenu
                    minimumWidth: 210
                    Component.onCompleted: {
                        for (const entry of panel.model.moreEntries) {
                            if (entry.id === "")
                                append(separatorItem.createObject(moreMenu.contentItem))
                            else
                                append(entryItem.createObject(moreMenu.contentItem, { entryId: entry.id, text: entry.text, shortcutText: entry.shortcut }))
                        }
                    }
                }
                Component {
                    id: separatorItem
                    ThemedMenuSeparator {}
                }
                Component {
                    id: entryItem
                    ThemedMenuItem {
                        id: moreEntry
                        property string entryId
                        // The model's entry now: whether it can run, and why not.
                        readonly property var entry: {
                            const entries = panel.model.moreEntries
                            for (let i = 0; i < entries.length; ++i) {
                                if (entries[i].id === moreEntry.entryId)
                                    return entries[i]
                            }
                            return undefined
                        }
                        enabled: entry !== undefined && entry.enabled
                        detailText: entry !== undefined ? entry.detail : ""
                        onTriggered: panel.model.trigger(entryId)
                    }
                }
            }
        }
    }
}
