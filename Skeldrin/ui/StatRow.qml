import QtQuick
import QtQuick.Layouts
import Skeldrin

// Stat cards side by side, all as tall as the tallest.
RowLayout {
    spacing: Theme.spacingXL
    Layout.fillWidth: true
}
