import QtQuick
import QtTest
import Skeldrin

Item {
    id: root
    width: 700
    height: 500

    Component { id: avatar; AvatarImage { login: "octocat"; size: 40 } }
    Component { id: card; GitHubIdentityCard { width: 400; login: "octocat" } }
    Component {
        id: fakeModel
        QtObject {
            property int deviceStatus: GitHubSignIn.Idle
            property string deviceUserCode: "ABCD-1234"
            property string deviceError: "GitHub answered HTTP 503"
            property bool codeCopied: false
            property url deviceVerificationURI: "https://github.com/login/device"
            property var signIns: []
            property int copies: 0
            property int cancels: 0
            function startSignIn(scopes) { signIns = signIns.concat([scopes]) }
            function copyCode() { copies++; codeCopied = true }
            function cancelSignIn() { cancels++; deviceStatus = GitHubSignIn.Idle }
        }
    }
    Component { id: panel; DeviceCodePanel { width: 500 } }

    TestCase {
        name: "Identity"
        when: windowShown

        function kids(item) {
            const out = []
            for (let i = 0; i < item.children.length; ++i) out.push(item.children[i])
            return out
        }
        function findText(item, text) {
            if (item.text === text && item.visible) return item
            for (const child of kids(item)) {
                const found = findText(child, text)
                if (found) return found
            }
            return null
        }

        function test_theInitialStandsInForAMissingAvatar() {
            const a = createTemporaryObject(avatar, root)
            const initial = a.children[0]
            compare(initial.text, "O")
            compare(initial.font.pixelSize, Math.round(40 * 0.42))
            verify(initial.visible)
            verify(!a.showsImage)
        }

        function test_cardLoginLineAndCaption() {
            const c = createTemporaryObject(card, root)
            compare(c.displayName, "octocat")
            verify(!c.showsLogin, "a regular card without a name shows the login once")
            c.name = "The Octocat"
            verify(c.showsLogin)
            c.name = "  "
            verify(!c.showsLogin, "a blank name counts as none")
            c.compact = true
            verify(c.showsLogin, "a compact card always shows the login line")
            c.caption = "Signed in with gh"
            verify(findText(c, "Signed in with gh") === null, "no caption when compact")
            c.compact = false
            verify(findText(c, "Signed in with gh") !== null)
            compare(c.Accessible.name, "GitHub account octocat, @octocat")
        }

        function test_devicePanelStates() {
            const m = createTemporaryObject(fakeModel, root)
            const p = createTemporaryObject(panel, root, { signIn: m, retryScopes: ["repo", "read:org"] })
            compare(p.implicitHeight, 0, "idle shows nothing")
            m.deviceStatus = GitHubSignIn.Requesting
            verify(findText(p, "Asking GitHub for a code\u2026") !== null)
            m.deviceStatus = GitHubSignIn.Failed
            verify(findText(p, "GitHub answered HTTP 503") !== null)
            mouseClick(findText(p, "Retry"))
            compare(m.signIns.length, 1)
            compare(m.signIns[0], ["repo", "read:org"])
            m.deviceStatus = GitHubSignIn.Waiting
            const code = findText(p, "ABCD-1234")
            verify(code !== null)
            compare(code.Accessible.name, "Code A B C D - 1 2 3 4")
            verify(findText(p, "Enter this code on GitHub.") !== null)
            mouseClick(findText(p, "Copy"))
            compare(m.copies, 1)
            verify(findText(p, "Copied to your clipboard. Paste it on GitHub.") !== null)
            verify(findText(p, "Copied") !== null)
            mouseClick(findText(p, "Cancel"))
            compare(m.cancels, 1)
            compare(p.implicitHeight, 0)
        }
    }
}
