import QtQuick
import QtQuick.Layouts
import Skeldrin

// While the app finds out where the setup stands; it gives way by itself. When systemd cannot
// be asked about the service, the check never ends, so the reason shows under it.
OnboardingScaffold {
    screen: 4

    ColumnLayout {
        width: parent ? parent.width : 0
        spacing: Theme.spacing2XL
        BrandMark {
            Layout.alignment: Qt.AlignHCenter
            size: 20
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: Theme.spacingM
            ActivitySpinner { size: 13 }
            BodyText {
                objectName: "checkingText"
                text: qsTr("Checking this computer\u2026")
                font.pixelSize: Theme.bodySize
                color: Theme.muted
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        // Made when there is a problem to tell: the check shows at launch, mostly without one.
        Loader {
            Layout.fillWidth: true
            active: App.setup !== null && App.setup.serviceProblem !== ""
            visible: active
            sourceComponent: InlineMessage {
                objectName: "serviceProblem"
                kind: Kit.Warning
                text: App.setup ? App.setup.serviceProblem : ""
            }
        }
    }
}
