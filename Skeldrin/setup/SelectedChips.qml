pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Skeldrin

// The selected targets as a row of chips that scrolls sideways, each with its remove button; a
// chip whose target has a known problem shows a mark, an error border and the problem as its
// tooltip. Removing a chip edits the same selection as the picker's checkboxes.
Flickable {
    id: chips
    required property RepoPickerModel pickerModel

    implicitWidth: chipRow.implicitWidth
    implicitHeight: chipRow.implicitHeight + 2
    contentWidth: chipRow.implicitWidth
    contentHeight: height
    flickableDirection: Flickable.HorizontalFlick
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Row {
        id: chipRow
        y: 1
        spacing: Theme.spacingS

        Repeater {
            model: chips.pickerModel.chips

            Rectangle {
                id: chip
                required property string key
                required property string target
                required property string problem
                required property string tooltip
                required property string removeName
                readonly property bool hasProblem: problem.length > 0

                width: content.implicitWidth + 8 + 4
                height: content.implicitHeight + 6
                radius: height / 2
                color: Theme.subtleFill
                border.width: 1
                border.color: hasProblem ? Theme.error : Theme.border
                Accessible.role: Accessible.StaticText
                Accessible.name: chip.target
                Accessible.description: chip.problem

                HoverHandler { id: hover }
                ToolTipText { text: chip.tooltip; shown: hover.hovered }

                Row {
                    id: content
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: Theme.spacingXS
                    SymbolIcon {
                        visible: chip.hasProblem
                        symbol: "exclamationmark.circle.fill"
                        color: Theme.error
                        size: 10
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    MonoText {
                        text: chip.target
                        font.pixelSize: Theme.captionSize
                        elide: Text.ElideNone
                        anchors.verticalCenter: parent.verticalCenter
                        Accessible.ignored: true
                    }
                    T.AbstractButton {
                        objectName: "removeChip"
                        width: 14
                        height: 14
                        focusPolicy: Qt.NoFocus
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: chips.pickerModel.removeChip(chip.key)
                        Accessible.role: Accessible.Button
                        Accessible.name: chip.removeName
                        contentItem: Item {}
                        SymbolIcon {
                            anchors.centerIn: parent
                            symbol: "xmark"
                            color: Theme.muted
                            size: 8
                        }
                    }
                }
            }
        }
    }
}
