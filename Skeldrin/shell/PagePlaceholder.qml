import QtQuick
import Skeldrin

// Stands where a fleet page will be: the page frame with the page's title and symbol, and the
// footer with the last action's note.
Page {
    id: page
    required property MainWindowModel model

    title: model.pageTitle
    fleet: App.fleet
    hasNote: App.services ? App.services.hasNote : false
    noteText: App.services ? App.services.noteText : ""
    noteIsError: App.services ? App.services.noteIsError : false
    onNoteDismissed: App.services.dismissNote()

    Item {
        SymbolIcon {
            anchors.centerIn: parent
            symbol: page.model.pageSymbol
            size: 40
            color: Theme.faint
        }
    }
}
