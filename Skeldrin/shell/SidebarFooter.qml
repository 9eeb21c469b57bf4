import QtQuick
import Skeldrin

// The connection line pinned under the sidebar's rows: the fleet's health, how many runners are
// busy, and how long ago the daemon last answered. One element for a screen reader.
Item {
    id: footer
    // What the footer shows; the view model's by default.
    property string headline: model.headline
    property string detail: model.detail
    property int tone: model.dotTone  // a ThemeColor
    readonly property SidebarFooterModel model: SidebarFooterModel { fleet: App.fleet }

    implicitWidth: Math.max(headlineText.implicitWidth, detailText.implicitWidth) + 7 + 8 + 36
    implicitHeight: texts.implicitHeight + 24

    StatusDot {
        id: dot
        size: 7
        x: 18
        // Centred on the headline's first line, between its x-height and its capitals.
        y: 12 + headlineText.baselineOffset - headlineMetrics.xHeight * 0.6 - size / 2
        color: Theme.color(footer.tone)
    }
    FontMetrics {
        id: headlineMetrics
        font: headlineText.font
    }
    Column {
        id: texts
        x: dot.x + dot.width + 8
        y: 12
        width: Math.max(0, footer.width - x - 18)
        spacing: Theme.spacing2XS
        BodyText {
            id: headlineText
            width: parent.width
            text: footer.headline
            font.pixelSize: Theme.smallSize
            font.weight: Font.Medium
            maximumLineCount: 1
            Accessible.ignored: true
        }
        CaptionText {
            id: detailText
            width: parent.width
            text: footer.detail
            maximumLineCount: 1
            Accessible.ignored: true
        }
    }

    Accessible.role: Accessible.StaticText
    Accessible.name: detail === "" ? headline : headline + ", " + detail
}
