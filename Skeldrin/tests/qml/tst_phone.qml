import QtQuick
import QtTest
import Skeldrin

Item {
    id: root
    width: 700
    height: 800

    Component { id: sheetComponent; PhoneQRSheet {} }
    Component { id: codeComponent; QRCodeView { side: 220 } }

    TestCase {
        name: "Phone"
        when: windowShown

        function find(item, name) {
            if (item.objectName === name) return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = find(item.children[i], name)
                if (found) return found
            }
            return null
        }

        function test_sheetClosesOnDoneAndEscape() {
            const sheet = createTemporaryObject(sheetComponent, root)
            sheet.open()
            tryCompare(sheet, "opened", true, 20000)
            const done = find(sheet.contentItem, "doneButton")
            verify(done !== null)
            verify(done.visible)
            // Without a daemon the card says why there is no address.
            verify(find(sheet.contentItem, "unavailableCard").visible)
            verify(!find(sheet.contentItem, "readyBlock").visible)
            mouseClick(done)
            tryCompare(sheet, "visible", false, 20000)

            sheet.open()
            tryCompare(sheet, "opened", true, 20000)
            keyClick(Qt.Key_Escape)
            tryCompare(sheet, "visible", false, 20000)
        }

        function test_codeFollowsItsPayload() {
            const view = createTemporaryObject(codeComponent, root, { payload: "" })
            const mask = find(view, "qrMask")
            tryVerify(() => mask.errorText !== "", 20000)
            compare(mask.errorText, "There is no address to encode.")
            verify(!mask.hasCode)

            view.payload = "http://192.168.1.20:8825/"
            // The old payload's result is gone at once; the new code follows.
            compare(mask.errorText, "")
            verify(!mask.hasCode)
            tryVerify(() => mask.hasCode, 20000)
            view.payload = "http://192.168.1.21:8825/"
            verify(!mask.hasCode)
            tryVerify(() => mask.hasCode, 20000)
        }
    }
}
