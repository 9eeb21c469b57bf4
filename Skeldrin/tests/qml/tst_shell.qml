import QtQuick
import QtTest

TestCase {
    name: "Shell"

    function test_mainWindowLoads() {
        const component = Qt.createComponent("qrc:/Skeldrin/shell/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        const window = component.createObject(null, { visible: false })
        verify(window !== null)
        compare(window.title, "Skeldrin")
        compare(window.width, 1040)
        compare(window.height, 680)
        window.destroy()
    }
}
