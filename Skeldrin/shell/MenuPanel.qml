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
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 14
            Layout.bottomMargin: 12
            spacing: 8
            BrandMark {
                size: 12
                showsWordmark: false
            }
            Text {
                text: qsTr("Skeldrin")
                font.family: Theme.textFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.foreground
            }
            Text {
                objectName: "host"
                // Texts are not in the accessibility tree on their own.
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Layout.fillWidth: true
                Layout.rightMargin: 8
                text: panel.model.host
                font.family: Theme.textFamily
                font.pixelSize: 11
                color: Theme.muted
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
            StatusDot {
                objectName: "healthDot"
                visible: panel.model.showsHealth
                size: 8
                color: Theme[panel.model.healthTone]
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
            Layout.margins: 16
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Text {
                    objectName: "running"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text + " " + runningLabel.text + " " + capacity.text
                    Layout.alignment: Qt.AlignBaseline
                    text: panel.model.runningText
                    font.family: Theme.monoFamily
                    font.pixelSize: 28
                    font.weight: Font.DemiBold
                    color: Theme.foreground
                }
                Text {
                    id: runningLabel
                    Layout.alignment: Qt.AlignBaseline
                    Accessible.ignored: true
                    text: qsTr("running")
                    font.family: Theme.textFamily
                    font.pixelSize: 13
                    color: Theme.foreground
                }
                Item {
                    Layout.fillWidth: true
                    Layout.minimumWidth: 8
                }
                Text {
                    id: capacity
                    objectName: "capacity"
                    Accessible.ignored: true
                    Layout.alignment: Qt.AlignBaseline
                    text: panel.model.capacityText
                    font.family: Theme.textFamily
                    font.pixelSize: 13
                    color: Theme.muted
                }
            }
            ThinBar {
                Layout.fillWidth: true
                value: panel.model.runningFraction
                barHeight: 4
                tone: Theme.foreground
            }
            Text {
                objectName: "caption"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Layout.fillWidth: true
                text: panel.model.caption
                font.family: Theme.textFamily
                font.pixelSize: 11
                color: Theme.muted
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        ColumnLayout {
            visible: !panel.model.fleetMode
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 4
            Text {
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: panel.model.setupTitle
                font.family: Theme.textFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.foreground
            }
            Text {
                Layout.fillWidth: true
                Layout.maximumWidth: panel.width - 32
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: panel.model.setupCaption
                textFormat: Text.PlainText
                font.family: Theme.textFamily
                font.pixelSize: 11
                color: Theme.muted
                wrapMode: Text.Wrap
            }
        }
        Divider {}

        // Meters
        ColumnLayout {
            id: meters
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 11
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
                    required property int index
                    readonly property var modelData: panel.model.meters[index]
                    objectName: "meter"
                    Layout.fillWidth: true
                    spacing: 5
                    Accessible.role: Accessible.ProgressBar
                    Accessible.name: modelData.title + " " + modelData.label
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            text: modelData.title
                            font.family: Theme.textFamily
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            color: Theme.muted
                        }
                        Item { Layout.fillWidth: true }
                        Text {
                            text: modelData.label
                            font.family: Theme.monoFamily
                            font.pixelSize: 11
                            color: Theme.foreground
                        }
                    }
                    ThinBar {
                        Layout.fillWidth: true
                        value: modelData.value
                        barHeight: 3
                        tone: modelData.warning ? Theme.warning : Theme.alpha(Theme.foreground, 0.75)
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
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 8
                StatusDot {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 4
                    size: 7
                    color: Theme.warning
                }
                Text {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: panel.model.attentionTitle
                    font.family: Theme.textFamily
                    font.pixelSize: 12
                    color: Theme.foreground
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                SymbolIcon {
                    Layout.leftMargin: 6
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
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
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
                                append(entryItem.createObject(moreMenu.contentItem, { entryId: entry.id, text: entry.text, shortcutText: entry.shortcut, enabled: entry.enabled }))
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
                        property string entryId
                        onTriggered: panel.model.trigger(entryId)
                    }
                }
            }
        }
    }
}
