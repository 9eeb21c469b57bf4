import QtQuick
import Skeldrin

// Stands where a fleet page will be: the page frame with the page's title and symbol, and the
// footer with the last action's note.
Page {
    id: page
    required property MainWindowModel model

    title: model.pageTitle
    fleet: App.fleet
    hasNote: App.actions ? App.actions.hasNote : false
    noteText: App.actions ? App.actions.noteText : ""
    noteIsError: App.actions ? App.actions.noteIsError : false
    onNoteDismissed: App.actions.dismissNote()

    Item {
        SymbolIcon {
            anchors.centerIn: parent
            symbol: page.model.pageSymbol
            size: 40
            color: Theme.faint
        }
    }
}
