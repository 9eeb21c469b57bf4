import QtQuick
import Skeldrin

// The outcome of the last service command: its error as an error message, else its output as
// quiet monospaced text the user can select; nothing (no space taken) while there is neither.
Item {
    id: view
    required property ServiceSetupModel service
    // What the view shows; the view model's by default.
    property int kind: model.kind  // a ServiceResultKind
    property string text: model.text
    readonly property ServiceResultModel model: ServiceResultModel {
        service: view.service
    }

    visible: kind !== ServiceResultKind.None
    implicitWidth: kind === ServiceResultKind.Error ? message.implicitWidth
                   : kind === ServiceResultKind.Output ? output.implicitWidth : 0
    implicitHeight: kind === ServiceResultKind.Error ? message.implicitHeight
                    : kind === ServiceResultKind.Output ? output.implicitHeight : 0

    InlineMessage {
        id: message
        objectName: "serviceResultError"
        visible: view.kind === ServiceResultKind.Error
        width: view.width
        text: view.text
        kind: Kit.Error
    }
    TextEdit {
        id: output
        objectName: "serviceResultOutput"
        visible: view.kind === ServiceResultKind.Output
        width: view.width
        text: view.kind === ServiceResultKind.Output ? view.text : ""
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        textFormat: TextEdit.PlainText
        font.family: Theme.monoFamily
        font.pixelSize: Theme.captionSize
        color: Theme.muted
        selectionColor: Theme.alpha(Theme.foreground, 0.2)
        selectedTextColor: Theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
