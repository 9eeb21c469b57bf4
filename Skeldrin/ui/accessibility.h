#pragma once

// Qt Quick 6.4 tells assistive technology that every item is enabled: a disabled menu item or
// button reads as "enabled" and "sensitive" over AT-SPI. This puts the state right by standing
// in front of the interface Qt Quick makes for each item, changing nothing else.

namespace skeldrin::app {

// After QtQuick has installed its own factory (that is, once a QApplication exists).
void installAccessibleEnabledState();

}  // namespace skeldrin::app
