import QtQuick
import Skeldrin

// The History page of the fleet window.
PagePlaceholder {
}
