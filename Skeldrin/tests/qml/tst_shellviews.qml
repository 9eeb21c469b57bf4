import QtQuick
import QtTest
import Skeldrin

// The sidebar footer, the reconnecting banner and the attention card in a window, as the main
// window and the overview page use them.
Item {
    id: root
    width: 640
    height: 480

    Component {
        id: footerComponent
        SidebarFooter {}
    }
    Component {
        id: bannerComponent
        ReconnectingBanner { width: 600 }
    }
    Component {
        id: cardComponent
        AttentionCard { width: 560 }
    }
    SignalSpy { id: settingsSpy; signalName: "openSettings" }
    SignalSpy { id: runnersSpy; signalName: "showRunners" }

    TestCase {
    name: "ShellViews"
    when: windowShown

    readonly property var threeItems: [
        { id: "fetch", title: "Skeldrin's background service isn't answering.", detail: "connection refused" },
        { id: "poll-acme/web", title: "GitHub can't find acme/web.", detail: "HTTP 404", action: "openFleetSettings" },
        { id: "backoff", title: "1 runner is retrying after an error.", action: "showRunners" }
    ]

    function test_viewsNeedNoProperties() {
        const footer = createTemporaryObject(footerComponent, root)
        verify(footer !== null)
        // Without an app environment: no fleet yet.
        compare(footer.headline, "Connecting\u2026")
        compare(footer.detail, "")
        verify(footer.height > 0)
        verify(footer.width > 100)
        // One element for a screen reader.
        compare(footer.Accessible.name, "Connecting\u2026")

        const banner = createTemporaryObject(bannerComponent, root)
        verify(banner !== null)
        compare(banner.offersRestart, false)
        compare(banner.restartTitle, "Restart service")

        const card = createTemporaryObject(cardComponent, root)
        verify(card !== null)
        compare(card.model.rows.length, 0)
    }

    function test_theirGalleryLoads() {
        const component = Qt.createComponent("qrc:/Skeldrin/shell/ShellGallery.qml")
        verify(component.status === Component.Ready, component.errorString())
        const gallery = createTemporaryObject(component, root)
        tryVerify(() => gallery.implicitHeight > 300, 20000)
    }

    function test_cardExpandsAndForwardsItsButtons() {
        const card = createTemporaryObject(cardComponent, root, { items: threeItems })
        settingsSpy.target = card
        runnersSpy.target = card
        const more = findChild(card, "more")
        verify(more.visible)
        compare(more.text, "2 more")
        compare(card.model.rows.length, 1)
        const collapsedHeight = card.implicitHeight

        mouseClick(more)
        compare(more.text, "Show less")
        compare(card.model.rows.length, 3)
        tryVerify(() => card.height > collapsedHeight, 20000)
        // The rows below the first move down once the layout has run.
        waitForRendering(card)

        const settings = findChild(card, "action:poll-acme/web")
        compare(settings.text, "Open Settings")
        mouseClick(settings)
        compare(settingsSpy.count, 1)
        const runners = findChild(card, "action:backoff")
        compare(runners.text, "Show runners")
        mouseClick(runners)
        compare(runnersSpy.count, 1)
        verify(!findChild(card, "action:fetch").visible)

        const details = findChild(card, "details")
        verify(!details.visible)
        mouseClick(findChild(card, "detailsButton"))
        verify(details.visible)
        compare(details.text, "connection refused\nHTTP 404")
    }

    // The overview keeps its card while it hides it: problems that go and come again meet a
    // card that starts closed, as a new one does.
    function test_problemsComingBackMeetAClosedCard() {
        const card = createTemporaryObject(cardComponent, root, { items: threeItems })
        mouseClick(findChild(card, "more"))
        mouseClick(findChild(card, "detailsButton"))
        verify(card.model.expanded)
        verify(card.model.showsDetails)

        card.items = threeItems.slice(1)
        verify(card.model.expanded, "fewer problems are the same card")
        card.items = []
        card.items = threeItems
        verify(!card.model.expanded)
        verify(!card.model.showsDetails)
        compare(findChild(card, "more").text, "2 more")
        compare(card.model.rows.length, 1)
        verify(!findChild(card, "details").visible)
    }
}
}
