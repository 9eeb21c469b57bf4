import QtQuick
import QtQuick.Layouts
import Skeldrin

// The dashboard for a phone: the address's QR code, the address with a copy button and what the
// phone can do there; or a card that says why no address can be offered. As a sheet it has a
// Done button (showsDone), in its own window it has none.
Rectangle {
    id: view
    property FleetModel fleet: App.fleet
    property bool showsDone: false
    readonly property PhoneQRModel model: phone
    signal done()

    implicitWidth: 340
    implicitHeight: column.implicitHeight + 48
    color: Theme.background

    PhoneQRModel {
        id: phone
        fleet: view.fleet
    }

    ColumnLayout {
        id: column
        x: Theme.spacing5XL
        y: Theme.spacing5XL
        width: parent.width - 2 * Theme.spacing5XL
        spacing: Theme.spacing3XL

        BodyText {
            text: qsTr("Open on your phone")
            font: Theme.font(17, Font.DemiBold, true)  // no-token: the sheet's title, between 14 and 18
            Layout.fillWidth: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        ColumnLayout {
            objectName: "readyBlock"
            visible: phone.ready
            spacing: Theme.spacing2XL
            Layout.fillWidth: true

            QRCodeView {
                objectName: "qrCode"
                payload: phone.address
                side: 220
                Layout.alignment: Qt.AlignHCenter
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: addressRow.implicitHeight + 14
                radius: Theme.radius
                color: Theme.subtleFill
                RowLayout {
                    id: addressRow
                    anchors.fill: parent
                    anchors.leftMargin: Theme.spacingL
                    anchors.rightMargin: Theme.spacingL
                    anchors.topMargin: 7  // no-token: the address card's own inset
                    anchors.bottomMargin: 7  // no-token: the address card's own inset
                    spacing: Theme.spacingM
                    SelectableLine {
                        objectName: "address"
                        text: phone.address
                        font: Theme.font(Theme.smallSize, Font.Normal, true)
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                        Layout.rightMargin: Theme.spacingXS
                    }
                    SecondaryButton {
                        id: copyButton
                        objectName: "copyButton"
                        text: phone.copyTitle
                        controlSize: Kit.Small
                        onClicked: phone.copy()
                        Accessible.description: qsTr("Copy the address")
                        ToolTipText { text: qsTr("Copy the address"); shown: copyButton.hovered }
                    }
                }
            }
            CaptionText {
                text: qsTr("Scan with any phone on the same network. Read-only; changes need the admin token.")
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                Layout.fillWidth: true
            }
            CaptionText {
                objectName: "localAddress"
                visible: phone.localAddress !== ""
                text: qsTr("On this computer: %1").arg(phone.localAddress)
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                Layout.fillWidth: true
            }
            InlineMessage {
                objectName: "copyFailed"
                visible: phone.copyFailed
                kind: Kit.Error
                text: qsTr("Couldn't copy the address to the clipboard.")
                Layout.fillWidth: true
            }
            InlineMessage {
                objectName: "note"
                visible: phone.note !== ""
                kind: Kit.Warning
                text: phone.note
                Layout.fillWidth: true
            }
        }

        Rectangle {
            objectName: "unavailableCard"
            visible: !phone.ready
            Layout.fillWidth: true
            implicitHeight: card.implicitHeight + 28
            radius: Theme.cardRadius
            color: Theme.cardFill
            border.width: 1
            border.color: Theme.border
            ColumnLayout {
                id: card
                x: 14
                y: 14
                width: parent.width - 28
                spacing: Theme.spacingM
                RowLayout {
                    spacing: Theme.spacingS
                    Layout.fillWidth: true
                    SymbolIcon {
                        symbol: "qrcode"
                        size: 14
                        color: Theme.foreground
                    }
                    BodyText {
                        objectName: "unavailableTitle"
                        text: phone.title
                        font: Theme.font(Theme.bodySize, Font.DemiBold)
                        // The card is narrow: a long title goes on to a second line.
                        wrapMode: Text.Wrap
                        elide: Text.ElideNone
                        Layout.fillWidth: true
                        // The row would keep it one line high.
                        Layout.preferredHeight: contentHeight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                TextEdit {
                    text: phone.message
                    Layout.fillWidth: true
                    wrapMode: TextEdit.Wrap
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    font: Theme.font(Theme.smallSize)
                    color: Theme.muted
                    selectionColor: Theme.alpha(Theme.foreground, 0.2)
                    selectedTextColor: Theme.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        RowLayout {
            visible: view.showsDone
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            SecondaryButton {
                objectName: "doneButton"
                text: qsTr("Done")
                onClicked: view.done()
            }
        }
    }
}
