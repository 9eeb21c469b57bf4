import QtQuick
import Skeldrin

// The Overview page of the fleet window.
PagePlaceholder {
}
