import Skeldrin

// The app's main window.
MainWindow {
}
