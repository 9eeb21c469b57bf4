import QtQuick

// The sidebar's connection footer; it reads the App singleton.
Item {
    implicitHeight: 0
}
