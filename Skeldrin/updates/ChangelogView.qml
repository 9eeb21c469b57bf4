pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import Skeldrin

// The releases of the app's changelog, newest first as the file lists them, with the update
// feed's newest release above them when the changelog does not describe it yet.
ScrollView {
    id: view
    required property ChangelogModel model
    contentWidth: availableWidth
    clip: true

    Column {
        id: sections
        x: Theme.spacing5XL
        width: view.availableWidth - 2 * Theme.spacing5XL
        topPadding: Theme.spacing4XL
        bottomPadding: Theme.spacing4XL
        spacing: Theme.spacing5XL

        Column {
            visible: view.model.feedShown
            width: parent.width
            spacing: Theme.spacingM

            MonoText {
                text: view.model.feedTitle
                font.pixelSize: Theme.bodySize
                font.weight: Font.DemiBold
            }
            ReleaseNotesText {
                width: parent.width
                html: view.model.feedNotes
                error: view.model.feedNotesError
                raw: view.model.feedNotesRaw
                url: view.model.feedNotesUrl
                shortened: view.model.feedNotesShortened
            }
        }

        ActivitySpinner {
            visible: view.model.loading
            size: 16
        }

        Row {
            visible: view.model.errorText !== ""
            width: parent.width
            spacing: Theme.spacingS

            SymbolIcon {
                symbol: "exclamationmark.triangle"
                color: errorLine.color
                size: Theme.bodySize
                anchors.verticalCenter: errorLine.verticalCenter
            }
            BodyText {
                id: errorLine
                width: parent.width - x
                text: view.model.errorText
                color: view.model.errorMuted ? Theme.muted : Theme.error
                wrapMode: Text.Wrap
                elide: Text.ElideNone
            }
        }

        Repeater {
            model: view.model.releases

            Column {
                id: release
                required property changelogRelease modelData
                width: sections.width
                spacing: Theme.spacingM

                Row {
                    spacing: Theme.spacingM

                    MonoText {
                        text: release.modelData.version
                        font.pixelSize: Theme.bodySize
                        font.weight: Font.DemiBold
                        anchors.baseline: date.baseline
                    }
                    BodyText {
                        id: date
                        visible: text !== ""
                        text: release.modelData.date
                        color: Theme.muted
                    }
                }

                Repeater {
                    model: release.modelData.blocks

                    Row {
                        id: block
                        required property changelogReleaseBlock modelData
                        readonly property bool heading: modelData.kind === ChangelogBlockKind.Heading
                        width: release.width
                        topPadding: heading ? Theme.spacingXS : 0
                        spacing: Theme.spacingS

                        BodyText {
                            visible: block.modelData.kind === ChangelogBlockKind.Bullet
                            text: "\u2022"
                            anchors.baseline: line.baseline
                            // Said with the item's text.
                            Accessible.ignored: true
                        }
                        NotesText {
                            id: line
                            width: block.width - x
                            notes: block.modelData.text
                            spokenLead: block.modelData.kind === ChangelogBlockKind.Bullet ? "\u2022 " : ""
                            font.pixelSize: block.heading ? Theme.smallSize : Theme.bodySize
                            font.weight: block.heading ? Font.DemiBold : Font.Normal
                        }
                    }
                }
            }
        }
    }
}
