import QtQuick
import QtQuick.Controls
import Skeldrin

// The line between groups of a ThemedMenu.
MenuSeparator {
    topPadding: Theme.spacingXS
    bottomPadding: Theme.spacingXS
    leftPadding: Theme.spacingS
    rightPadding: Theme.spacingS
    contentItem: Rectangle {
        implicitHeight: 1
        color: Theme.border
    }
}
