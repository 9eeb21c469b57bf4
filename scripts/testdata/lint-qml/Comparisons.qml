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
}
