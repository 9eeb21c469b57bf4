import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import QtTest
import Skeldrin

Item {
    id: root
    width: 900
    height: 700

    Component {
        id: disabledBox
        Item {
            property alias primary: p
            property alias secondary: s
            enabled: false
            Row {
                PrimaryButton { id: p; text: "Save" }
                SecondaryButton { id: s; text: "Cancel" }
            }
        }
    }
    Component {
        id: twoButtons
        Row {
            property alias first: a
            property alias second: b
            spacing: 20
            PrimaryButton { id: a; text: "First" }
            SecondaryButton { id: b; text: "Second" }
        }
    }
    Component { id: primary; PrimaryButton { text: "Save" } }
    Component { id: quiet; QuietButton { text: "Dismiss" } }
    Component { id: link; LinkButton { text: "Open" } }
    Component {
        id: linkInABoldControl
        T.Control {
            font.family: "Serif"
            font.pixelSize: 20
            font.weight: Font.Bold
            font.capitalization: Font.AllUppercase
            contentItem: LinkButton { text: "Open" }
        }
    }
    Component {
        id: fieldIn
        Item {
            property alias field: f
            ThemedTextField { id: f; prompt: "owner/repo" }
        }
    }
    Component {
        id: header
        SectionHeader {
            property alias accessoryItem: acc
            title: "a rather long section title"
            Rectangle { id: acc; implicitWidth: 40; implicitHeight: 10 }
        }
    }
    Component { id: eyebrow; Eyebrow { text: "Mixed Case" } }
    Component { id: brand; BrandMark { size: 20 } }
    Component { id: toned; Rectangle { color: Theme.color(ThemeColor.Busy) } }
    Component {
        id: message
        InlineMessage { kind: Kit.Success; text: "Runners are up." }
    }
    Component {
        id: gridOverArea
        Item {
            property alias area: a
            width: 200
            height: 200
            MouseArea { id: a; anchors.fill: parent; property int clicks: 0; onClicked: clicks++ }
            GridBackground { anchors.fill: parent }
        }
    }
    Component { id: gallery; Gallery {} }
    Component {
        id: picker
        AppearancePicker {
            appearance: QtObject {
                property string choice: "system"
                property var choices: ["system", "light", "dark"]
                property var titles: ["System", "Light", "Dark"]
            }
        }
    }

    TestCase {
        name: "Kit"
        when: windowShown

        function test_buttonMetricsFollowTheControlSize() {
            const cases = [[Kit.Mini, 11, 10, 4, 5], [Kit.Small, 11, 10, 4, 5],
                           [Kit.Regular, 12, 14, 7, 6], [Kit.Large, 14, 20, 10, 7],
                           [Kit.ExtraLarge, 14, 20, 10, 7]]
            for (const c of cases) {
                const b = createTemporaryObject(primary, root, { controlSize: c[0] })
                compare(b.font.pixelSize, c[1], "font " + c[0])
                compare(b.leftPadding, c[2])
                compare(b.rightPadding, c[2])
                compare(b.topPadding, c[3])
                compare(b.background.radius, c[4])
                compare(b.font.family, Theme.monoFamily)
            }
            const plain = createTemporaryObject(primary, root)
            compare(plain.controlSize, Kit.Regular)
            compare(plain.background.children[0].radius, 8, "the ring's radius")
            compare(plain.background.children[0].anchors.margins, -3)
        }

        function test_disabledPropagatesFromAnEnclosingItem() {
            const box = createTemporaryObject(disabledBox, root)
            verify(!box.primary.enabled)
            compare(box.primary.contentItem.color, Theme.faint)
            compare(box.primary.background.color, Theme.subtleFill)
            compare(box.primary.background.border.color, Theme.border)
            verify(!box.secondary.enabled)
            compare(box.secondary.contentItem.opacity, 0.4)
            mousePress(box.secondary)
            compare(box.secondary.background.color, Theme.surface, "a disabled press keeps the surface")
            mouseRelease(box.secondary)
        }

        function test_pressingEasesTheFillAndScale() {
            const b = createTemporaryObject(primary, root)
            compare(b.background.border.color, Qt.rgba(0, 0, 0, 0), "no outline when enabled")
            mousePress(b)
            verify(b.down)
            tryCompare(b.background, "opacity", 0.8, 20000)
            tryCompare(b, "scale", 0.98, 20000)
            mouseRelease(b)
            tryCompare(b.background, "opacity", 1, 20000)
            tryCompare(b, "scale", 1, 20000)
        }

        function test_theFocusRingComesOnlyFromTheKeyboard() {
            const row = createTemporaryObject(twoButtons, root)
            const ringOf = b => b.background.children[0]
            mouseClick(row.first)
            verify(row.first.activeFocus, "a click focuses")
            compare(ringOf(row.first).border.color.a, 0, "but shows no ring")
            keyClick(Qt.Key_Tab)
            verify(row.second.activeFocus)
            verify(row.second.visualFocus)
            fuzzyCompare(ringOf(row.second).border.color.a, 0.45, 0.01)
            compare(ringOf(row.first).border.color.a, 0)
            compare(ringOf(row.second).border.width, 1.5)
        }

        function test_quietKeepsItsSizeAndDarkensWhilePressed() {
            const q = createTemporaryObject(quiet, root)
            compare(q.font.pixelSize, 12)
            compare(q.contentItem.color, Theme.muted)
            mousePress(q)
            compare(q.contentItem.color, Theme.foreground)
            mouseRelease(q)
        }

        function test_aFocusedLinkShowsAChip() {
            const l = createTemporaryObject(link, root)
            verify(l.contentItem.font.underline)
            compare(l.background.opacity, 0)
            l.forceActiveFocus(Qt.TabFocusReason)
            compare(l.background.opacity, 1)
            compare(l.background.color, Theme.subtleFill)
            mousePress(l)
            fuzzyCompare(l.contentItem.color.a, 0.6, 0.01)
            mouseRelease(l)
        }

        function test_aLinkTakesTheThemesFontWhateverSurroundsIt() {
            const shown = createTemporaryObject(linkInABoldControl, root).contentItem.contentItem
            compare(shown.font.family, Theme.textFamily)
            compare(shown.font.pixelSize, Theme.bodySize)
            compare(shown.font.weight, Font.Normal)
            compare(shown.font.capitalization, Font.MixedCase)
            verify(shown.font.underline)
        }

        function test_textFieldWidthAndFocusedBorder() {
            const wide = createTemporaryObject(fieldIn, root, { width: 600, height: 40 })
            compare(wide.field.width, 420)
            const narrow = createTemporaryObject(fieldIn, root, { y: 100, width: 300, height: 40 })
            compare(narrow.field.width, 300)

            const f = wide.field
            compare(f.border.width, 1)
            compare(f.border.color, Theme.border)
            mouseClick(f)
            verify(f.focused)
            compare(f.border.width, 1.5)
            fuzzyCompare(f.border.color.a, 0.6, 0.01)
            keyClick(Qt.Key_A)
            compare(f.text, "a")
            f.input.focus = false
            compare(f.border.width, 1)
        }

        function test_aSecureFieldMasksInTheSameFrame() {
            const box = createTemporaryObject(fieldIn, root, { width: 500, height: 40 })
            const plainHeight = box.field.height
            box.field.secure = true
            box.field.text = "ghp_secret"
            compare(box.field.input.echoMode, TextInput.Password)
            compare(box.field.height, plainHeight)
            verify(box.field.input.displayText !== "ghp_secret")
        }

        function test_sectionHeaderKeepsEightPointsInANarrowRow() {
            const h = createTemporaryObject(header, root, { width: 120 })
            const label = h.children[0]
            verify(h.accessoryItem.mapToItem(h, 0, 0).x - (label.x + label.width) >= 8)
            compare(label.text, "a rather long section title")
        }

        function test_eyebrowIsUpperCaseAndMuted() {
            const e = createTemporaryObject(eyebrow, root)
            compare(e.font.capitalization, Font.AllUppercase)
            compare(e.color, Theme.muted)
            compare(e.font.family, Theme.monoFamily)
        }

        function test_brandMarkProportions() {
            const b = createTemporaryObject(brand, root)
            compare(b.children[0].width, 24)
            compare(b.spacing, 9)
            verify(b.logoAvailable)
            compare(b.children[1].font.pixelSize, 20)
            verify(b.children[1].font.bold)
            compare(b.Accessible.name, "Skeldrin")
        }

        function test_inlineMessageKinds() {
            const m = createTemporaryObject(message, root, { width: 200 })
            compare(m.children[0].symbol, "checkmark.circle.fill")
            compare(m.children[0].color, Theme.idle)
            m.kind = Kit.Warning
            compare(m.children[0].color, Theme.warning)
            const oneLine = m.height
            m.text = "The runner service is restarting, and a long message wraps onto more lines."
            tryVerify(() => m.height > oneLine * 1.5, 20000, "wraps")
        }

        function test_theGridTakesNoClicks() {
            const g = createTemporaryObject(gridOverArea, root)
            mouseClick(g, 100, 100)
            compare(g.area.clicks, 1)
        }

        function test_theGalleryBuilds() {
            const g = createTemporaryObject(gallery, root)
            verify(g !== null)
            verify(g.implicitHeight > 600)
        }

        function test_thePickerStoresTheChosenSegment() {
            const p = createTemporaryObject(picker, root)
            const segments = p.children[1].children[0].children
            compare(segments[0].selected, true, "System with nothing stored")
            compare(segments[2].children[0].text, "Dark")
            mouseClick(segments[2])
            compare(p.appearance.choice, "dark")
            verify(segments[2].selected)
            verify(!segments[0].selected)
        }

        function test_thePickerTakesTheKeyboard() {
            const p = createTemporaryObject(picker, root)
            const track = p.children[1]
            p.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            verify(track.activeFocus, "Tab reaches the segments")
            verify(track.children[1].shown, "with the focus ring")
            const steps = [[Qt.Key_Right, "light"], [Qt.Key_Right, "dark"], [Qt.Key_Right, "dark"],
                           [Qt.Key_Left, "light"], [Qt.Key_Left, "system"], [Qt.Key_Left, "system"]]
            for (const [key, choice] of steps) {
                keyClick(key)
                compare(p.appearance.choice, choice)
            }
            mouseClick(track.children[0].children[2])
            compare(p.appearance.choice, "dark")
        }

        function test_coloursFollowTheOneSwitch() {
            const b = createTemporaryObject(primary, root)
            const t = createTemporaryObject(toned, root)
            const m = createTemporaryObject(message, root, { width: 200 })
            const light = Theme.dark
            Theme.dark = !light
            compare(b.background.color, Theme.foreground)
            compare(b.contentItem.color, Theme.onForeground)
            compare(Theme.onForeground, Theme.background)
            compare(t.color, Theme.busy, "a colour by name")
            compare(m.children[0].color, Theme.idle, "a kind's colour")
            Theme.dark = light
            compare(t.color, Theme.busy, "and back")
        }
    }
}
