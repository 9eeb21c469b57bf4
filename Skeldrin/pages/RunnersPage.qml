import QtQuick
import Skeldrin

// The Runners page of the fleet window.
PagePlaceholder {
}
