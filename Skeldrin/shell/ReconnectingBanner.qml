import QtQuick

// The banner shown at the bottom of the fleet pages while the daemon does not answer; it reads
// the App singleton.
Item {
    implicitHeight: 0
}
