import QtQuick
import Skeldrin

// The Runs page of the fleet window.
PagePlaceholder {
}
