import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Skeldrin

// The frame of every first-run screen: the grid, a header with the brand and the step dots, the
// step's content centred in a scrolling area, and a footer with Back, the hint and the primary
// button. Return runs the primary action while it is enabled; Escape goes back, or runs the
// step's own handler when it has one.
FocusScope {
    id: scaffold
    // The framed screen (FirstRunScreen's order).
    property int screen: 0
    // The primary button's action; none for a screen without one.
    property StepAction primary: null
    // Escape runs escapePressed instead of going back.
    property bool hasEscape: false
    signal escapePressed()
    // The step's content: one item, laid out at the column's width.
    default property alias content: holder.data
    // The header's and the footer's inset from the window's sides.
    readonly property real sideMargin: 28  // no-token: the frame's own inset, between 24 and 32
    // In the onboarding's stack only the incoming screen answers the keys: the outgoing one fades
    // out, and once faded it waits a moment to be destroyed, when its Return would make the key
    // ambiguous and lost. A screen shown on its own answers them.
    readonly property bool answersKeys: StackView.view === null
                                        || StackView.status === StackView.Active
                                        || StackView.status === StackView.Activating

    // Scrolls the content until item, a part of it, shows whole above the footer: what appears
    // below the fold (an error and its way out) is not left where nobody sees it.
    function reveal(item: Item) {
        revealing = item
        revealLater.restart()
    }
    property Item revealing: null
    // After the layout has placed what changed.
    Timer {
        id: revealLater
        interval: 0
        onTriggered: {
            const item = scaffold.revealing
            if (item === null || !item.visible) return
            const box = item.mapToItem(area.contentItem, 0, 0, item.width, item.height)
            const margin = Theme.spacing3XL
            const top = Math.max(0, box.y - margin)
            const bottom = Math.min(area.contentHeight, box.y + box.height + margin)
            if (bottom > area.contentY + area.height)
                area.contentY = scaffold.keepingFirstPartWhole(Math.min(top, bottom - area.height),
                                                               box.y + box.height)
            else if (top < area.contentY)
                area.contentY = top
        }
    }
    // A scroll whose top edge would cut the step's first part (its heading's symbol) stops short
    // of it instead, while what is revealed still shows whole: the edge under the header is no
    // place for an icon to end.
    function keepingFirstPartWhole(y: real, revealedBottom: real): real {
        const content = holder.children.length > 0 ? holder.children[0] : null
        const heading = content !== null && content.children.length > 0 ? content.children[0] : null
        const first = heading !== null && heading.children.length > 0 ? heading.children[0] : heading
        if (first === null || !first.visible)
            return y
        const part = first.mapToItem(area.contentItem, 0, 0, first.width, first.height)
        if (y <= part.y || y >= part.y + part.height)
            return y
        const whole = Math.max(0, part.y - Theme.spacingM)
        return revealedBottom <= whole + area.height ? whole : y
    }

    OnboardingScaffoldModel {
        id: frame
        screen: scaffold.screen
        firstRun: App.firstRun
        hasPrimary: scaffold.primary !== null
    }

    GridBackground {
        anchors.fill: parent
        fill: Theme.background
        spacing: Theme.gridSpacing
    }

    Shortcut {
        sequences: ["Return", "Enter", "Ctrl+Return"]
        context: Qt.WindowShortcut
        enabled: scaffold.answersKeys && scaffold.primary !== null
        onActivated: scaffold.primary.run()
    }
    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        enabled: scaffold.answersKeys && (scaffold.hasEscape ? frame.showsFooter : frame.canGoBack)
        onActivated: scaffold.hasEscape ? scaffold.escapePressed() : frame.goBack()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The header: the brand at the leading edge, the step dots at the trailing edge.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: scaffold.sideMargin
            Layout.rightMargin: scaffold.sideMargin
            Layout.topMargin: Theme.spacingL
            Layout.bottomMargin: Theme.spacingXL
            Layout.minimumHeight: 24
            spacing: Theme.spacingXL
            // The brand, the dots and the footer are made when they first show: a screen
            // without them (the check at launch) does not lay out their texts.
            Loader {
                active: frame.showsBrand
                visible: active
                sourceComponent: BrandMark { size: 13 }
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: Theme.spacingXL }
            Loader {
                active: frame.showsIndicator
                visible: active
                sourceComponent: StepIndicator {
                    objectName: "stepIndicator"
                    current: frame.step
                    total: frame.stepCount
                    counterText: frame.counterText
                    label: frame.indicatorLabel
                }
            }
        }

        Flickable {
            id: area
            objectName: "onboardingContent"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: Math.max(height, holder.height + Theme.spacing6XL)
            boundsBehavior: contentHeight > height ? Flickable.DragAndOvershootBounds
                                                   : Flickable.StopAtBounds
            interactive: contentHeight > height
            Item {
                width: area.width
                height: area.contentHeight
                Item {
                    id: holder
                    anchors.centerIn: parent
                    width: Math.max(0, Math.min(540, area.width - 80))
                    height: children.length > 0 ? children[0].implicitHeight : 0
                }
            }
        }

        // The footer, when there is a primary action or a way back.
        Loader {
            Layout.fillWidth: true
            active: frame.showsFooter
            visible: active
            sourceComponent: Rectangle {
                objectName: "onboardingFooter"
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
                    anchors.leftMargin: scaffold.sideMargin
                    anchors.rightMargin: scaffold.sideMargin
                    anchors.topMargin: Theme.spacing2XL
                    anchors.bottomMargin: Theme.spacing2XL
                    spacing: Theme.spacingXL
                    SecondaryButton {
                        id: back
                        objectName: "backButton"
                        visible: frame.canGoBack
                        text: frame.backTitle
                        controlSize: Kit.Large
                        onClicked: frame.goBack()
                        HoverHandler { id: backHover }
                        ToolTipText { text: frame.backTooltip; shown: backHover.hovered }
                    }
                    Item { Layout.fillWidth: true; Layout.minimumWidth: Theme.spacingXL }
                    CaptionText {
                        objectName: "primaryHint"
                        visible: scaffold.primary !== null && scaffold.primary.showsHint
                        text: scaffold.primary ? scaffold.primary.hint : ""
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
                        visible: scaffold.primary !== null
                        controlSize: Kit.Large
                        text: scaffold.primary ? scaffold.primary.buttonText : ""
                        enabled: scaffold.primary !== null && scaffold.primary.buttonEnabled
                        Accessible.description: scaffold.primary ? scaffold.primary.hint : ""
                        // No ids below: the control defers its content item.
                        contentItem: Item {
                            implicitWidth: Math.max(110, children[0].implicitWidth)
                            implicitHeight: children[0].implicitHeight
                            Row {
                                anchors.centerIn: parent
                                spacing: Theme.spacingM
                                ActivitySpinner {
                                    visible: scaffold.primary !== null && scaffold.primary.isWorking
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
                        onClicked: scaffold.primary.run()
                    }
                }
            }
        }
    }

    // Content scrolled beneath the header meets a line there, as it meets the footer's: a step
    // scrolled to show its error reads as scrolled, not as cut off at the header.
    Rectangle {
        objectName: "headerDivider"
        visible: area.contentY > 0
        y: area.y
        width: scaffold.width
        height: 1
        color: Theme.border
    }
}
