import QtQuick
import QtQuick.Layouts
import Skeldrin

// The footer of a first-run screen: Back, the hint and the primary button. The scaffold makes it
// from this file when it first shows, so a screen without one (the check at launch) loads none
// of it.
Rectangle {
    id: footer
    objectName: "onboardingFooter"
    // The scaffold's rules (Back, its title and tooltip) and the screen's primary action.
    property OnboardingScaffoldModel frame: null
    property StepAction primary: null
    // The inset from the window's sides, the header's.
    property real sideMargin: 0

    implicitHeight: footerRow.implicitHeight + 2 * Theme.spacing2XL
    color: Theme.alpha(Theme.background, 0.94)
    Rectangle {
        width: parent.width
        height: 1
        color: Theme.border
    }
    RowLayout {
        id: footerRow
        anchors.fill: parent
        anchors.leftMargin: footer.sideMargin
        anchors.rightMargin: footer.sideMargin
        anchors.topMargin: Theme.spacing2XL
        anchors.bottomMargin: Theme.spacing2XL
        spacing: Theme.spacingXL
        SecondaryButton {
            id: back
            objectName: "backButton"
            visible: footer.frame !== null && footer.frame.canGoBack
            text: footer.frame ? footer.frame.backTitle : ""
            controlSize: Kit.Large
            onClicked: footer.frame.goBack()
            HoverHandler { id: backHover }
            ToolTipText { text: footer.frame ? footer.frame.backTooltip : ""; shown: backHover.hovered }
        }
        Item { Layout.fillWidth: true; Layout.minimumWidth: Theme.spacingXL }
        CaptionText {
            objectName: "primaryHint"
            visible: footer.primary !== null && footer.primary.showsHint
            text: footer.primary ? footer.primary.hint : ""
            color: Theme.muted
            horizontalAlignment: Text.AlignRight
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            Layout.maximumWidth: 260
            Accessible.ignored: true
        }
        PrimaryButton {
            id: primaryButton
            objectName: "primaryButton"
            visible: footer.primary !== null
            controlSize: Kit.Large
            text: footer.primary ? footer.primary.buttonText : ""
            enabled: footer.primary !== null && footer.primary.buttonEnabled
            Accessible.description: footer.primary ? footer.primary.hint : ""
            // No ids below: the control defers its content item.
            contentItem: Item {
                implicitWidth: Math.max(110, children[0].implicitWidth)
                implicitHeight: children[0].implicitHeight
                Row {
                    anchors.centerIn: parent
                    spacing: Theme.spacingM
                    ActivitySpinner {
                        visible: footer.primary !== null && footer.primary.isWorking
                        size: 12
                        color: Theme.faint
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: primaryButton.text
                        font: primaryButton.font
                        color: primaryButton.enabled ? Theme.onForeground : Theme.faint
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
            onClicked: footer.primary.run()
        }
    }
}
