#pragma once

// A key pressed and released as the window system delivers it (shortcuts first). QTest's own
// takes the application for a QApplication once widgets are linked.

#include <QCoreApplication>
#include <QTest>
#include <QWindow>

namespace skeldrin::app::testing_shell {

inline void press(QWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                  const QString& text = {}) {
  for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
    qt_handleKeyEvent(window, type, key, modifiers, text);
    QCoreApplication::processEvents();
  }
}

// Types letters, digits, spaces, "/" and ":" one key at a time.
inline void typeText(QWindow* window, const QString& text) {
  for (QChar c : text) {
    Qt::Key key = Qt::Key(c.toUpper().unicode());
    if (c.isLetter()) key = Qt::Key(Qt::Key_A + (c.toLower().unicode() - 'a'));
    const Qt::KeyboardModifiers modifiers =
        c.isUpper() || c == u':' ? Qt::ShiftModifier : Qt::NoModifier;
    press(window, key, modifiers, QString(c));
  }
}

}  // namespace skeldrin::app::testing_shell
