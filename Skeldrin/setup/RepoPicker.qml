pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Skeldrin

// The repositories and organisations the runners serve: the selection's summary, the search
// field over a list with a checkbox per row, and the hints. Keys typed in the search field or the
// list go to the model's keyboard; the selection belongs to the screen that embeds the picker.
ColumnLayout {
    id: picker
    required property RepoPickerModel model
    property real listHeight: 200
    // The search field, for the screen's focus.
    property alias searchField: search
    readonly property bool listFocused: list.activeFocus

    spacing: Theme.spacingM

    // The navigation keys from the search field or the list; a key the model leaves alone goes
    // on to the field (a Space with no row to check is typed).
    function forward(event: KeyEvent) {
        if (picker.model.pressKey(event.key)) event.accepted = true
    }
    function isSelectAll(event: KeyEvent): bool {
        return event.key === Qt.Key_A && (event.modifiers & Qt.ControlModifier) !== 0
    }
    // Return (not Ctrl+Return) is the picker's before a window's shortcut takes it: with nothing
    // checked it checks the highlighted row, else it asks to start.
    function takesFirst(event: KeyEvent): bool {
        return picker.isSelectAll(event)
                || ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                    && (event.modifiers & Qt.ControlModifier) === 0)
    }
    function shortcut(event: KeyEvent) {
        if (picker.isSelectAll(event)) {
            if ((event.modifiers & Qt.ShiftModifier) !== 0) picker.model.clearAll()
            else picker.model.selectAll()
            event.accepted = true
        }
    }

    RowLayout {
        spacing: Theme.spacingM
        Layout.fillWidth: true
        CaptionText {
            text: picker.model.summary
            font.pixelSize: Theme.smallSize
        }
        Item { Layout.fillWidth: true; Layout.minimumWidth: 8 }
        // Kept in the row while there is nothing to clear: a link that came and went with the
        // selection was left on top of the summary when the two arrived as a window first showed.
        LinkButton {
            opacity: picker.model.hasSelection ? 1 : 0
            enabled: picker.model.hasSelection
            Accessible.ignored: !picker.model.hasSelection
            text: qsTr("Clear")
            font.pixelSize: Theme.smallSize
            focusPolicy: Qt.NoFocus
            onClicked: picker.model.clearAll()
        }
    }

    SelectedChips {
        visible: picker.model.hasSelection
        pickerModel: picker.model
        Layout.fillWidth: true
    }

    Rectangle {
        id: box
        Layout.fillWidth: true
        implicitHeight: boxColumn.implicitHeight
        radius: Theme.radius
        color: Theme.surface
        border.width: 1
        border.color: list.activeFocus ? Theme.alpha(Theme.foreground, 0.5) : Theme.border

        // Ctrl+1 ... Ctrl+9 check the row of that number; here, outside the layouts.
        Repeater {
            model: 9
            Item {
                id: numberKey
                required property int index
                Shortcut {
                    sequence: "Ctrl+" + (numberKey.index + 1)
                    onActivated: picker.model.pressNumber(numberKey.index + 1)
                }
            }
        }

        ColumnLayout {
            id: boxColumn
            anchors.fill: parent
            spacing: 0

            RowLayout {
                spacing: Theme.spacingM
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spacingL
                Layout.rightMargin: Theme.spacingL
                Layout.topMargin: Theme.spacingM
                Layout.bottomMargin: Theme.spacingM
                SymbolIcon {
                    symbol: "magnifyingglass"
                    color: Theme.muted
                    size: 13
                    Accessible.ignored: true
                }
                T.TextField {
                    id: search
                    objectName: "repoSearch"
                    Layout.fillWidth: true
                    implicitHeight: contentHeight
                    padding: 0
                    text: picker.model.query
                    onTextEdited: picker.model.query = text
                    placeholderText: qsTr("Search repositories")
                    placeholderTextColor: Theme.faint
                    font.family: Theme.textFamily
                    font.pixelSize: Theme.bodySize
                    color: Theme.foreground
                    selectionColor: Theme.alpha(Theme.foreground, 0.2)
                    selectedTextColor: Theme.foreground
                    selectByMouse: true
                    background: null
                    Accessible.name: qsTr("Search repositories")
                    // Ctrl+A checks every row here instead of selecting the field's text.
                    Keys.onShortcutOverride: event => {
                        if (picker.takesFirst(event)) event.accepted = true
                    }
                    Keys.onPressed: event => {
                        picker.shortcut(event)
                        if (!event.accepted) picker.forward(event)
                    }

                    BodyText {
                        anchors.fill: parent
                        text: search.placeholderText
                        color: Theme.faint
                        visible: search.text.length === 0 && search.preeditText.length === 0
                        Accessible.ignored: true
                    }
                }
                ActivitySpinner {
                    visible: picker.model.isLoading
                    size: 12
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.border
            }

            ListView {
                id: list
                objectName: "repoList"
                Layout.fillWidth: true
                Layout.preferredHeight: picker.listHeight
                clip: true
                activeFocusOnTab: true
                boundsBehavior: Flickable.StopAtBounds
                model: picker.model.rows
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: qsTr("Repositories")
                Keys.onShortcutOverride: event => {
                    if (picker.takesFirst(event)) event.accepted = true
                }
                Keys.onPressed: event => {
                    picker.shortcut(event)
                    if (!event.accepted) picker.forward(event)
                }

                // The status block: shown only while there are no rows (no catalogue yet, or no
                // match), so it sits where the first rows would.
                ColumnLayout {
                    width: list.width
                    spacing: Theme.spacingM
                    visible: picker.model.statusKind !== RepoPickerModel.None
                    InlineMessage {
                        visible: picker.model.statusKind === RepoPickerModel.Error
                        text: picker.model.statusText
                        kind: Kit.Error
                        Layout.fillWidth: true
                        Layout.margins: Theme.spacingL
                        Layout.bottomMargin: 0
                    }
                    SecondaryButton {
                        visible: picker.model.statusKind === RepoPickerModel.Error
                        text: qsTr("Try again")
                        controlSize: Kit.Small
                        Layout.leftMargin: Theme.spacingL
                        onClicked: picker.model.retry()
                    }
                    CaptionText {
                        visible: picker.model.statusKind === RepoPickerModel.Text
                        text: picker.model.statusText
                        font.pixelSize: Theme.bodySize
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                        Layout.margins: Theme.spacingL
                    }
                }

                // The rows' sections give each row the section before it; a section delegate
                // never showed (Qt 6.4 makes none from a bound component), and a screen reader
                // took it after the first row of its section.
                section.property: "section"

                // A plain item: a control would take the check box role back as a push
                // button once accessibility comes on.
                delegate: Item {
                    id: row
                    required property int index
                    required property string title
                    required property string detail
                    required property string badge
                    required property string symbol
                    required property bool isChecked
                    required property bool isBlocked
                    required property bool isHighlighted
                    required property string accessibleName

                    width: list.width
                    implicitHeight: check.y + check.height
                    height: implicitHeight

                    // The heading above the first row of a section ("Organizations"), said before it.
                    CaptionText {
                        id: heading
                        readonly property bool starts: row.ListView.section !== ""
                                                       && row.ListView.section !== row.ListView.previousSection
                        visible: starts
                        x: 10
                        width: parent.width - 20
                        topPadding: Theme.spacingS
                        bottomPadding: Theme.spacingXS
                        text: starts ? row.ListView.section : ""
                        font.weight: Font.Medium
                        Accessible.role: Accessible.Heading
                    }
                    Item {
                        id: check
                        y: heading.starts ? heading.implicitHeight : 0
                        width: parent.width
                        height: rowContent.implicitHeight + 12
                        enabled: !row.isBlocked
                        opacity: row.isBlocked ? 0.45 : 1
                        Accessible.role: Accessible.CheckBox
                        Accessible.name: row.accessibleName
                        Accessible.checkable: true
                        Accessible.checked: row.isChecked
                        Accessible.selected: row.isChecked
                        Accessible.description: row.isChecked ? qsTr("Checked") : qsTr("Unchecked")
                        Accessible.onToggleAction: picker.model.click(row.index)
                        Accessible.onPressAction: picker.model.click(row.index)

                        Rectangle {
                            anchors.fill: parent
                            color: row.isHighlighted ? Theme.subtleFill : "transparent"
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: picker.model.click(row.index)
                        }

                        // The row says its texts in its name.
                        RowLayout {
                            id: rowContent
                            anchors.fill: parent
                            anchors.leftMargin: Theme.spacingL
                            anchors.rightMargin: Theme.spacingL
                            spacing: Theme.spacingM
                            SymbolIcon {
                                symbol: row.isChecked ? "checkmark.square.fill" : "square"
                                color: row.isChecked ? Theme.foreground : Theme.muted
                                size: 13
                                Layout.preferredWidth: 16
                            }
                            SymbolIcon {
                                symbol: row.symbol
                                color: Theme.muted
                                size: 11
                                Layout.preferredWidth: 14
                            }
                            MonoText {
                                text: row.title
                                elide: Text.ElideMiddle
                                Layout.fillWidth: true
                                Layout.minimumWidth: 40
                                Accessible.ignored: true
                            }
                            CaptionText {
                                visible: row.detail.length > 0
                                text: row.detail
                                Layout.leftMargin: Theme.spacingS - Theme.spacingM
                                Accessible.ignored: true
                            }
                            MonoText {
                                text: row.badge
                                font.pixelSize: Theme.labelSize
                                color: Theme.muted
                                Accessible.ignored: true
                            }
                        }
                    }
                }
            }
        }
    }

    CaptionText {
        objectName: "keyHint"
        text: picker.model.keyHint
        color: Theme.faint
        Accessible.name: picker.model.keyHintAccessible
    }
    CaptionText {
        visible: picker.model.isAtCap
        text: picker.model.capHint
        font.pixelSize: Theme.smallSize
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    InlineMessage {
        visible: picker.model.hasPublicRepo
        text: picker.model.publicRepoWarning
        kind: Kit.Warning
        Layout.fillWidth: true
    }

    Connections {
        target: picker.model
        function onHighlightChanged() {
            if (picker.model.highlightIndex >= 0)
                list.positionViewAtIndex(picker.model.highlightIndex, ListView.Contain)
        }
    }

    // The picker's shortcuts while it is on screen; in the search field Ctrl+A is taken before
    // the field's own select-all (above).
    Shortcut {
        sequence: "Ctrl+F"
        onActivated: search.forceActiveFocus()
    }
    Shortcut {
        sequences: ["Ctrl+A"]
        onActivated: picker.model.selectAll()
    }
    Shortcut {
        sequences: ["Ctrl+Shift+A"]
        onActivated: picker.model.clearAll()
    }
}
