pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Skeldrin

// The settings window: a strip of tabs across the top and the chosen tab's page under it. The tab
// is kept in the preferences, so the window reopens where the user left it and any part of the
// app chooses the next one by writing it; Ctrl+1 to Ctrl+4 choose a tab.
Window {
    id: window
    objectName: "settings"
    title: settings.title
    width: 640
    height: 680
    minimumWidth: 640
    minimumHeight: 680
    maximumWidth: 640
    maximumHeight: 680
    color: Theme.background

    SettingsWindowModel {
        id: settings
        objectName: "settingsModel"
        preferences: App.preferences
    }

    GridBackground {
        anchors.fill: parent
        fill: Theme.background
        lineColor: Theme.gridLine
        spacing: Theme.gridSpacing
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "tabStrip"
            Layout.fillWidth: true
            implicitHeight: tiles.implicitHeight + 16
            color: Theme.alpha(Theme.background, 0.85)

            Row {
                id: tiles
                anchors.centerIn: parent
                spacing: Theme.spacingXS
                Accessible.role: Accessible.PageTabList

                Repeater {
                    model: settings.tabs
                    // A tab button: Qt Quick 6.4 names a control by its own kind whatever its
                    // Accessible.role says, so only a tab button is a page tab.
                    T.TabButton {
                        id: tile
                        required property int index
                        required property var modelData
                        readonly property bool selected: settings.current === index

                        objectName: "tab-" + modelData.raw
                        implicitWidth: 76
                        implicitHeight: 50
                        focusPolicy: Qt.NoFocus
                        // The model keeps the selection; a click only asks for it.
                        checkable: false
                        text: modelData.title
                        onClicked: settings.select(index)

                        background: Rectangle {
                            radius: 7
                            color: tile.selected ? Theme.subtleFill : "transparent"
                        }
                        contentItem: Column {
                            spacing: 3  // no-token: the tile's symbol and title set close
                            // no-token: the symbol's 20-point box, the gap and the title, centred
                            topPadding: Math.round((tile.height - 20 - 3 - Theme.captionSize * 1.3) / 2)
                            Item {
                                width: tile.width
                                height: 20
                                SymbolIcon {
                                    anchors.centerIn: parent
                                    symbol: tile.modelData.symbol
                                    size: 17
                                    color: tile.selected ? Theme.foreground : Theme.muted
                                }
                            }
                            BodyText {
                                width: tile.width
                                horizontalAlignment: Text.AlignHCenter
                                text: tile.text
                                font.pixelSize: Theme.captionSize
                                font.weight: tile.selected ? Font.DemiBold : Font.Normal
                                color: tile.selected ? Theme.foreground : Theme.muted
                            }
                        }
                        ToolTipText {
                            text: tile.modelData.toolTip
                            shown: tile.hovered
                        }
                        Shortcut {
                            sequence: tile.modelData.shortcut
                            onActivated: settings.select(tile.index)
                        }
                        Accessible.role: Accessible.PageTab
                        Accessible.name: text
                        Accessible.description: modelData.toolTip
                        Accessible.selectable: true
                        Accessible.selected: selected
                    }
                }
            }
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 1
                color: Theme.border
            }
        }
        // A page is made afresh each time its tab is chosen.
        Loader {
            id: page
            objectName: "page"
            source: settings.page
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
