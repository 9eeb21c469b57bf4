import QtQuick
import QtQuick.Layouts
import Skeldrin

// The lengths the view-token check refuses (refused.txt) and those it lets pass.
ColumnLayout {
    property bool wide
    property real sideMargin: 28
    spacing: 8
    Item { Layout.leftMargin: 12; Layout.topMargin: 4 }
    Text {
        padding: parent.wide ? 6 : 0
        font.pixelSize: 13
        font: Theme.font(17, Font.Bold)
        topPadding: Theme.spacingXS + 2
        bottomPadding: -3
        leftPadding: 3  // no-token:
        text: "spacing: 8"
    }

    Text {
        padding: 0
        topPadding: Theme.spacingM
        bottomPadding: parent.wide ? Theme.spacingS : 0
        leftPadding: Math.round((width - Theme.bodySize * 1.5) / 2)
        font.pixelSize: Theme.smallSize
        font.letterSpacing: 1.2
        rightPadding: 3  // no-token: a reason on the line
        // no-token: a reason on the line above
        Layout.margins: -1
        x: 24
    }
}
