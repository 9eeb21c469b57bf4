import QtQuick
import QtQuick.Layouts
import Skeldrin

// A status message with the icon of its kind; it wraps, and its text can be selected.
RowLayout {
    id: message
    property string text
    property int kind: Kit.Error
    // The kind's look, unless a caller names its own (the settings' notice rows have more kinds):
    // its symbol and its ThemeColor.
    property string symbol: Kit.messageSymbol(kind)
    property int tone: Kit.messageTone(kind)
    property int fontSize: Theme.smallSize

    spacing: Theme.spacingS
    SymbolIcon {
        symbol: message.symbol
        color: Theme.color(message.tone)
        size: 14
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 1  // no-token: sets the symbol on the text's first line
    }
    TextEdit {
        text: message.text
        Layout.fillWidth: true
        wrapMode: TextEdit.Wrap
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        font: Theme.font(message.fontSize)
        color: Theme.foreground
        selectionColor: Theme.alpha(Theme.foreground, 0.2)
        selectedTextColor: Theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: message.text
    }
}
