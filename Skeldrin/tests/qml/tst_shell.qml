import QtQuick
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
