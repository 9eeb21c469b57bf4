import QtQuick
import Skeldrin

// "Updates": the app's own updates, from the app's update coordinator.
UpdatesPage {
    updates: App.updates
}
