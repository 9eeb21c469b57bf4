#pragma once

// Qt Quick 6.4 tells assistive technology that every item is enabled: a disabled menu item or
// button reads as "enabled" and "sensitive" over AT-SPI. And it names every button by its kind
// (a push button), whatever its Accessible.role says. This puts both right by standing in front
// of the interface Qt Quick makes for each button, changing nothing else: a button that is
// another kind of control to a user (a pop-up button) says so in its `accessibleRole` property.
// A text field reads as the text it shows, not the text it holds: Qt Quick handed a password
// field's password to any accessibility client, where this hands over its bullets.

namespace skeldrin::app {

// After QtQuick has installed its own factory (that is, once a QApplication exists). Buttons and
// text fields both.
void installAccessibleButtons();

}  // namespace skeldrin::app
