import QtQuick
import QtQuick.Layouts
import Skeldrin

// The page title and its one-line subtitle.
ColumnLayout {
    id: header
    property string title
    property string subtitle
    property bool compact: false

    spacing: compact ? Theme.spacing2XS : Theme.spacingXS
    MonoText {
        text: header.title
        Layout.fillWidth: true
        font.pixelSize: header.compact ? Theme.compactTitleSize : Theme.titleSize
        font.bold: true
        maximumLineCount: 1
        Accessible.ignored: true
    }
    BodyText {
        visible: header.subtitle !== ""
        text: header.subtitle
        Layout.fillWidth: true
        color: Theme.muted
        maximumLineCount: 1
        Accessible.ignored: true
    }
    Accessible.role: Accessible.Heading
    Accessible.name: subtitle === "" ? title : title + ", " + subtitle
}
