import QtQuick

// Each comparison with a non-empty text is refused; refused.txt lists them.
Item {
    id: view
    property string kind
    property string message
    visible: view.kind === "error"
    enabled: view.kind !== 'none'
    opacity: "output" == view.kind ? 1 : 0.5
    clip: view.kind != "say \"hi\""
    // A comparison with "" asks whether a text is empty: it passes.
    focus: view.message !== "" && "" === view.kind
    // Text that only reads like a comparison passes: kind === "error"
    objectName: "kind === " + view.kind + (view.message === "" ? "" : "!")
    property string joined: view.kind + "error"
    // A kind compared with a number is refused; a count or an index compared with one passes.
    property int status
    property var signIn
    property int count
    width: view.status === 1 ? 10 : 20
    height: 3 != signIn.deviceStatus ? 10 : 20
    z: view.count === 0 || index % 2 === 1 ? 1 : view.status === Kit.Small ? 2 : 3
}
