import QtQuick
import QtQuick.Layouts

// Stat cards side by side, all as tall as the tallest.
RowLayout {
    spacing: 12
    Layout.fillWidth: true
}
