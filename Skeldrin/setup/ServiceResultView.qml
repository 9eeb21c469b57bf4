import QtQuick
import Skeldrin

// The outcome of the last service command: its error as an error message, else its output as
// quiet monospaced text the user can select; nothing (no space taken) while there is neither.
Item {
    id: view
    required property ServiceSetupModel service
    // What the view shows; the view model's by default.
    property string kind: model.kind
    property string text: model.text
    readonly property ServiceResultModel model: ServiceResultModel {
        service: view.service
    }

    visible: kind !== "none"
    implicitWidth: kind === "error" ? message.implicitWidth : kind === "output" ? output.implicitWidth : 0
    implicitHeight: kind === "error" ? message.implicitHeight : kind === "output" ? output.implicitHeight : 0

    InlineMessage {
        id: message
        objectName: "serviceResultError"
        visible: view.kind === "error"
        width: view.width
        text: view.text
        kind: Kit.Error
    }
    TextEdit {
        id: output
        objectName: "serviceResultOutput"
        visible: view.kind === "output"
        width: view.width
        text: view.kind === "output" ? view.text : ""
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
