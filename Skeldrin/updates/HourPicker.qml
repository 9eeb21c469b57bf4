pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Skeldrin

// One of the quiet hours' pickers: the 24 hours of a day; a stored hour outside them shows none.
ComboBox {
    id: picker
    // The hour shown; choosing an entry tells picked with its hour.
    property int hour
    property string label
    signal picked(int hour)

    currentIndex: hour >= 0 && hour < count ? hour : -1
    onActivated: index => picker.picked(index)
    focusPolicy: Qt.StrongFocus
    font: Theme.font(Theme.bodySize)
    implicitWidth: 110
    Accessible.name: label

    background: Rectangle {
        implicitHeight: 26
        radius: 6
        color: Theme.surface
        border.width: 1
        border.color: picker.visualFocus ? Theme.foreground : Theme.border
    }
    contentItem: BodyText {
        leftPadding: Theme.spacingS
        text: picker.displayText
        verticalAlignment: Text.AlignVCenter
    }
    delegate: ItemDelegate {
        id: entry
        required property int index
        required property string modelData
        width: picker.width
        highlighted: picker.highlightedIndex === entry.index
        contentItem: BodyText {
            text: entry.modelData
        }
        background: Rectangle {
            color: entry.highlighted ? Theme.subtleFill : Theme.surface
        }
    }
}
