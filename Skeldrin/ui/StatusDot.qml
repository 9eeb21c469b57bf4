import QtQuick

// A filled status circle of `size` points across.
Rectangle {
    property real size: 7
    implicitWidth: size
    implicitHeight: size
    radius: size / 2
    Accessible.ignored: true
}
