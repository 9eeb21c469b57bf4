import QtQuick
import QtTest
import Skeldrin

// Views that draw a model's kind: the kind arrives as its enum, and each shows its own part.
Item {
    id: root
    width: 640
    height: 480

    Component {
        id: resultComponent
        ServiceResultView { service: null; width: 400 }
    }
    Component {
        id: changelogComponent
        ChangelogView {
            width: 600
            height: 400
            model: ChangelogModel {}
        }
    }

    TestCase {
    name: "Kinds"
    when: windowShown

    // The changelog's block rows below an item, in order.
    function blockRows(item, out) {
        for (let i = 0; i < item.children.length; ++i) {
            const child = item.children[i]
            if (child.heading !== undefined && child.modelData !== undefined)
                out.push(child)
            blockRows(child, out)
        }
        return out
    }

    function test_theServiceResultShowsItsKind() {
        const view = createTemporaryObject(resultComponent, root)
        verify(view !== null)
        const error = findChild(view, "serviceResultError")
        const output = findChild(view, "serviceResultOutput")
        verify(error !== null && output !== null)

        // Without a service: nothing, and no room taken.
        compare(view.kind, ServiceResultKind.None)
        verify(!view.visible)
        compare(view.implicitHeight, 0)

        view.text = "exit status 1"
        view.kind = ServiceResultKind.Error
        verify(view.visible)
        verify(error.visible)
        verify(!output.visible)
        verify(view.implicitHeight > 0)
        compare(view.implicitHeight, error.implicitHeight)

        view.kind = ServiceResultKind.Output
        verify(output.visible)
        verify(!error.visible)
        compare(output.text, "exit status 1")
        compare(view.implicitHeight, output.implicitHeight)
    }

    function test_changelogBlocksDrawTheirKind() {
        const view = createTemporaryObject(changelogComponent, root)
        verify(view !== null)
        view.model.reload()
        const rows = blockRows(view, [])
        const headings = rows.filter(r => r.modelData.kind === ChangelogBlockKind.Heading)
        const bullets = rows.filter(r => r.modelData.kind === ChangelogBlockKind.Bullet)
        verify(headings.length > 0, "the bundled changelog has headings")
        verify(bullets.length > 0, "the bundled changelog has bullets")
        for (const row of rows) {
            const bullet = row.modelData.kind === ChangelogBlockKind.Bullet
            // The dot, then the text, which a screen reader says with the dot.
            compare(row.children[0].visible, bullet)
            compare(row.children[1].spokenLead, bullet ? "\u2022 " : "")
            compare(row.heading, row.modelData.kind === ChangelogBlockKind.Heading)
            compare(row.children[1].font.weight, row.heading ? Font.DemiBold : Font.Normal)
        }
    }
    }
}
