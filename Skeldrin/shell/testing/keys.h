#pragma once

// A key pressed and released as the window system delivers it (shortcuts first). QTest's own
// takes the application for a QApplication once widgets are linked.

#include <QCoreApplication>
#include <QTest>
#include <QWindow>

namespace skeldrin::app::testing_shell {

inline void press(QWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    qt_handleKeyEvent(window, type, key, modifiers);
    QCoreApplication::processEvents();
  }
}

}  // namespace skeldrin::app::testing_shell
