import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Skeldrin

TestCase {
    name: "Shell"

    Component {
        id: bannerComponent
        ReconnectingBanner {
            offersRestart: true
            restartTitle: "Restart service"
        }
    }

    Component {
        id: menuWindowComponent
        ApplicationWindow {
            width: 640
            height: 240
            visible: true
            menuBar: CommandMenuBar {
                commands: AppCommands {}
            }
        }
    }

    // Clicks on the first title and keys, the pointer resting on that title throughout: each
    // click or key must leave the menu as the row says.
    function test_menuTitleClicks_data() {
        return [
            { tag: "a click opens", steps: ["click"], open: [true] },
            { tag: "a click on the open menu's title closes it", steps: ["click", "click", "click"],
              open: [true, false, true] },
            { tag: "a click after Escape opens again", steps: ["click", "escape", "click", "escape", "click"],
              open: [true, false, true, false, true] },
            { tag: "a click after the mnemonic and Escape opens", steps: ["mnemonic", "escape", "click"],
              open: [true, false, true] },
        ]
    }

    function test_menuTitleClicks(data) {
        const window = createTemporaryObject(menuWindowComponent, null)
        window.requestActivate()
        tryVerify(() => window.active, 20000)
        const bar = window.menuBar
        const title = bar.itemAt(0)
        const menu = bar.menuAt(0)
        verify(title.text === "&File", title.text)
        waitForRendering(title)
        // Titles follow the pointer as on a desktop, whatever this platform's hint.
        title.hoverEnabled = true
        mouseMove(title)
        tryVerify(() => title.hovered, 20000, "the pointer is not on the title")
        for (let i = 0; i < data.steps.length; ++i) {
            const step = data.steps[i]
            if (step === "click")
                mouseClick(title)
            else if (step === "escape")
                keyClick(Qt.Key_Escape)
            else
                keyClick(Qt.Key_F, Qt.AltModifier)
            const what = "after step " + (i + 1) + " (" + step + ")"
            if (data.open[i])
                tryVerify(() => menu.opened, 20000, "the menu is not open " + what)
            else
                tryVerify(() => !menu.visible, 20000, "the menu is still open " + what)
        }
    }

    function test_mainWindowLoads() {
        const component = Qt.createComponent("qrc:/Skeldrin/shell/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const window = component.createObject(null, { visible: false })
        verify(window !== null)
        compare(window.title, "Skeldrin")
        // Inside the screen's available area, with room for a frame.
        verify(window.width < Screen.desktopAvailableWidth, window.width)
        verify(window.height < Screen.desktopAvailableHeight, window.height)
        verify(window.minimumWidth <= window.width)
        verify(window.minimumHeight <= window.height)

        // On a screen with room, the menu bar and the banner with its button leave the page at
        // its regular layout.
        const roomy = Fmt.mainWindowSize(2560, 1440)
        const banner = createTemporaryObject(bannerComponent, null)
        verify(window.menuBar.height > 0)
        verify(banner.implicitHeight > 0)
        const page = roomy.height - window.menuBar.height - banner.implicitHeight
        verify(!Fmt.compact(page), "a page " + page + " high is compact")
        window.destroy()
    }
}
