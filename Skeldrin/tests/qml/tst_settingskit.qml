import QtQuick
import QtQuick.Layouts
import QtTest
import Skeldrin

Item {
    id: root
    width: 600
    height: 700

    Component {
        id: section
        SettingsSection {
            width: 500
            SettingsRow { label: "Launch at login" }
        }
    }
    Component {
        id: sectionWithAction
        SettingsSection {
            width: 500
            SettingsRow { label: "Launch at login" }
            actions: SecondaryButton { objectName: "action"; text: "Reset" }
        }
    }
    Component {
        id: row
        SettingsRow {
            width: 400
            label: "Show in tray"
            SettingsSwitch { objectName: "switch"; text: "Show in tray" }
        }
    }
    Component { id: notice; SettingsNoticeRow { width: 400; text: "Something happened." } }
    Component {
        id: account
        SettingsAccountRow {
            width: 300
            title: "Octo Cat"
            avatar: Rectangle { width: 28; height: 28 }
            SecondaryButton { text: "Sign Out…" }
        }
    }
    Component {
        id: settingsSwitch
        SettingsSwitch {
            property int flips: 0
            text: "Notify me"
            onFlipped: wanted => { flips++; on = wanted }
        }
    }
    Component { id: refusingSwitch; SettingsSwitch { text: "Launch at login" } }

    TestCase {
        name: "SettingsKit"
        when: windowShown

        function footerOf(s) { return findChild(s, "footerRow") }

        function test_aSectionShowsItsFooterRowOnlyWithAFooterOrActions() {
            const bare = createTemporaryObject(section, root, { title: "Startup" })
            verify(findChild(bare, "sectionHeader").visible)
            verify(!footerOf(bare).visible, "neither footer nor actions")
            compare(bare.implicitHeight,
                    findChild(bare, "sectionHeader").implicitHeight + 6 + 44)

            const untitled = createTemporaryObject(section, root)
            verify(!findChild(untitled, "sectionHeader").visible)
            compare(findChild(untitled, "card").y, 0, "the card comes first")

            const withFooter = createTemporaryObject(section, root, { footer: "At least one stays on." })
            verify(footerOf(withFooter).visible)
            compare(findChild(withFooter, "footerText").y, 0)
        }

        function test_actionsSitAtTheTrailingEdgeAndLowerTheFooter() {
            const onlyActions = createTemporaryObject(sectionWithAction, root)
            verify(footerOf(onlyActions).visible)
            verify(!findChild(onlyActions, "footerText").visible)
            const button = findChild(onlyActions, "action")
            fuzzyCompare(button.mapToItem(onlyActions, button.width, 0).x, 500 - 2, 0.5)

            const both = createTemporaryObject(sectionWithAction, root, { footer: "Text" })
            compare(findChild(both, "footerText").y, 2, "2 lower than with a footer alone")
        }

        function test_aRowIs44TallUntilItsDetailWraps() {
            const r = createTemporaryObject(row, root)
            compare(r.height, 44)
            const label = findChild(r, "label")
            compare(label.mapToItem(r, 0, 0).y, Math.round((44 - label.height) / 2))
            verify(!findChild(r, "detail").visible)
            const control = findChild(r, "switch")
            const controlWidth = control.width
            compare(control.mapToItem(r, control.width, 0).x, 400 - 12)

            r.detail = "A long detail that goes on and on about what this setting does and when it "
                     + "matters, so that it has to wrap onto more than one line."
            tryVerify(() => r.height > 44, 20000, "the row grows")
            verify(findChild(r, "detail").lineCount > 1)
            compare(control.width, controlWidth, "the control keeps its width")
        }

        function test_eachNoticeKindHasItsSymbolAndTone() {
            const cases = [[SettingsKit.Error, "xmark.octagon.fill", Theme.error],
                           [SettingsKit.Warning, "exclamationmark.triangle.fill", Theme.warning],
                           [SettingsKit.Success, "checkmark.circle.fill", Theme.idle],
                           [SettingsKit.Info, "info.circle", Theme.muted],
                           [SettingsKit.Locked, "lock", Theme.muted],
                           [SettingsKit.Waiting, "hourglass", Theme.muted]]
            for (const c of cases) {
                const n = createTemporaryObject(notice, root, { kind: c[0] })
                const message = findChild(n, "message")
                compare(message.symbol, c[1], "kind " + c[0])
                compare(message.children[0].color, c[2], "kind " + c[0])
                compare(message.fontSize, Theme.bodySize)
            }
        }

        function test_anAccountTitleStaysOnOneLine() {
            const a = createTemporaryObject(account, root)
            compare(a.height, 44, "one line beside the avatar")
            a.title = "A very long display name that cannot possibly fit beside the button"
            a.handle = "@a-very-long-login"
            const title = findChild(a, "title")
            compare(title.lineCount, 1)
            verify(title.truncated)
            compare(a.height, 44)
        }

        function test_theSwitchFlipsOnlyWhileEnabled() {
            const s = createTemporaryObject(settingsSwitch, root)
            compare(s.implicitWidth, 34)
            compare(s.implicitHeight, 20)
            compare(s.Accessible.name, "Notify me")
            mouseClick(s)
            verify(s.checked)
            tryCompare(s.indicator, "color", Theme.foreground, 20000)
            keyClick(Qt.Key_Space)
            verify(!s.checked, "the keyboard flips it too")
            tryCompare(s.indicator, "color", Theme.subtleFill, 20000)

            s.enabled = false
            compare(s.opacity, 0.45)
            mouseClick(s)
            verify(!s.checked, "a disabled switch ignores clicks")
            compare(s.flips, 2)
        }

        function test_aSwitchNotYetKnownWaitsUndrawnAndAppearsInPlace() {
            const s = createTemporaryObject(settingsSwitch, root, { known: false })
            compare(s.opacity, 0)
            compare(s.implicitWidth, 34, "it keeps its place in the row")
            verify(s.Accessible.ignored)
            mouseClick(s)
            compare(s.flips, 0, "nothing to flip yet")
            verify(!s.checked)

            // The value comes first, then that it is known: the thumb is already where it belongs.
            s.on = true
            s.known = true
            const thumb = s.indicator.children[0]
            compare(thumb.x, s.indicator.width - thumb.width - 2.5)
            compare(s.indicator.color, Theme.foreground)
            compare(s.opacity, 1)
            verify(!s.Accessible.ignored)
            mouseClick(s)
            compare(s.flips, 1)
        }

        function test_theSwitchShowsWhatItsOwnerKeeps() {
            const s = createTemporaryObject(refusingSwitch, root)
            mouseClick(s)
            verify(!s.checked, "the owner did not turn it on")
            s.on = true
            verify(s.checked, "and it still follows the owner")
        }
    }
}
