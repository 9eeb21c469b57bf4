import QtQuick
import QtQuick.Layouts
import Skeldrin

// One section of the gallery: an outlined card with a section header.
Rectangle {
    id: card
    property string title
    default property alias content: body.data

    color: Theme.cardFill
    radius: Theme.cardRadius
    border.width: 1
    border.color: Theme.border
    implicitWidth: body.implicitWidth + 40
    implicitHeight: header.implicitHeight + body.implicitHeight + 52

    SectionHeader {
        id: header
        title: card.title
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Theme.spacing4XL
    }
    ColumnLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.margins: Theme.spacing4XL
        anchors.topMargin: Theme.spacing2XL
        spacing: Theme.spacingXL
    }
}
