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
            // The brand, the dots and the footer are made when they first show, the dots and the
            // footer from their files: a screen without them (the check at launch) neither loads
            // nor lays them out.
            Loader {
                active: frame.showsBrand
                visible: active
                sourceComponent: BrandMark { size: 13 }
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: Theme.spacingXL }
            Loader {
                active: frame.showsIndicator
                visible: active
                source: "StepIndicator.qml"
                onLoaded: {
                    const made = item as StepIndicator
                    made.current = Qt.binding(() => frame.step)
                    made.total = Qt.binding(() => frame.stepCount)
                    made.counterText = Qt.binding(() => frame.counterText)
                    made.label = Qt.binding(() => frame.indicatorLabel)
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

        // The footer, when there is a primary action or a way back: from its file when it
        // first shows.
        Loader {
            Layout.fillWidth: true
            active: frame.showsFooter
            visible: active
            source: "OnboardingFooter.qml"
            onLoaded: {
                const made = item as OnboardingFooter
                made.sideMargin = scaffold.sideMargin
                made.frame = frame
                made.primary = Qt.binding(() => scaffold.primary)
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
