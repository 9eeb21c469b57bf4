import QtQuick
import QtQuick.Layouts
import Skeldrin

// The page title and its one-line subtitle.
ColumnLayout {
    id: header
    property string title
    property string subtitle
    property bool compact: false

    spacing: compact ? 2 : 4
    Text {
        text: header.title
        Layout.fillWidth: true
        font.family: Theme.monoFamily
        font.pixelSize: header.compact ? 26 : 34
        font.bold: true
        color: Theme.foreground
        elide: Text.ElideRight
        maximumLineCount: 1
        textFormat: Text.PlainText
        Accessible.ignored: true
    }
    Text {
        visible: header.subtitle !== ""
        text: header.subtitle
        Layout.fillWidth: true
        font.family: Theme.textFamily
        font.pixelSize: 13
        color: Theme.muted
        elide: Text.ElideRight
        maximumLineCount: 1
        textFormat: Text.PlainText
        Accessible.ignored: true
    }
    Accessible.role: Accessible.Heading
    Accessible.name: subtitle === "" ? title : title + ", " + subtitle
}
