pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Skeldrin

// How many runners the background service gets: a button showing the chosen count, and a menu
// of the counts this computer carries with the recommended one marked. The picker keeps no
// choice of its own: `chosen` tells the embedding screen, which sets `selection`.
T.Button {
    id: picker
    // The counts offered, and the recommended one.
    property runnerCapacity capacity
    property int selection: 1
    readonly property RunnerCountModel model: RunnerCountModel {
        capacity: picker.capacity
        selection: picker.selection
    }
    // The menu, for tests.
    readonly property alias menu: countMenu

    signal chosen(int count)

    function openMenu() {
        countMenu.focusBack = picker.activeFocus
        countMenu.popup(picker, 0, picker.height + 4)
        countMenu.currentIndex = picker.model.selectedIndex
    }

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    leftPadding: Theme.spacingL
    rightPadding: Theme.spacingL
    topPadding: 7  // no-token: the picker's own height, a little under a button's
    bottomPadding: 7  // no-token: the picker's own height, a little under a button's
    focusPolicy: Qt.StrongFocus
    onClicked: openMenu()
    Keys.onUpPressed: openMenu()
    Keys.onDownPressed: openMenu()

    contentItem: Row {
        spacing: Theme.spacingL
        BodyText {
            text: picker.model.text
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
        SymbolIcon {
            symbol: "chevron.up.chevron.down"
            color: Theme.muted
            size: 10
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: 6
        color: picker.down ? Theme.subtleFill : Theme.surface
        border.width: 1
        border.color: Theme.border
        FocusRing {
            shown: picker.visualFocus
            controlRadius: 6
        }
    }

    ThemedMenu {
        id: countMenu
        objectName: "runnerCountMenu"
        minimumWidth: Math.max(160, picker.width)
        // The keyboard stays on the picker after the menu.
        property bool focusBack: false
        onClosed: if (focusBack) picker.forceActiveFocus(Qt.TabFocusReason)
        Instantiator {
            model: picker.model.rows
            delegate: ThemedMenuItem {
                id: entry
                required property int count
                required property string title
                required property bool current
                text: title
                checkable: true
                checked: current
                onTriggered: {
                    // The model marks the chosen count, not the click's toggle.
                    checked = Qt.binding(() => entry.current)
                    picker.chosen(count)
                }
            }
            onObjectAdded: (index, object) => {
                countMenu.insertItem(index, object)
                countMenu.widest = Math.max(countMenu.widest, object.implicitWidth)
            }
            onObjectRemoved: (index, object) => countMenu.removeItem(object)
        }
    }

    // A pop-up button: a combo box to assistive technology (Qt Quick 6.4 would say push button
    // whatever Accessible.role is; see accessibility.h).
    readonly property int accessibleRole: Accessible.ComboBox
    Accessible.name: picker.model.accessibleName
    Accessible.description: picker.model.text
}
