#pragma once

// Keys pressed and items clicked as the window system delivers them (shortcuts first). QTest's
// own take the application for a QApplication once widgets are linked.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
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

// The time of a click's or a drag's first event, a second after the last one's: two clicks are
// never a double click. The gesture's own events follow it a few milliseconds apart.
inline ulong nextMouseStamp() {
  static ulong stamp = 0;
  return stamp += 1000;
}

// A left click in the middle of the item.
inline void click(QQuickItem* item) {
  if (item == nullptr) {
    ADD_FAILURE() << "no item to click";
    return;
  }
  ulong stamp = nextMouseStamp();
  QQuickWindow* window = item->window();
  const QPointF at = item->mapToScene({item->width() / 2, item->height() / 2});
  const QPointF global = window->mapToGlobal(at);
  qt_handleMouseEvent(window, at, global, Qt::NoButton, Qt::NoButton, QEvent::MouseMove,
                      Qt::NoModifier, ++stamp);
  qt_handleMouseEvent(window, at, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress,
                      Qt::NoModifier, ++stamp);
  qt_handleMouseEvent(window, at, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease,
                      Qt::NoModifier, ++stamp);
  QCoreApplication::processEvents();
}

// The left button pressed at from, moved to to in a few steps, and released there.
inline void drag(QWindow* window, QPointF from, QPointF to) {
  constexpr int steps = 6;
  ulong stamp = nextMouseStamp();
  const auto send = [&](QPointF at, Qt::MouseButtons state, Qt::MouseButton button,
                        QEvent::Type type) {
    qt_handleMouseEvent(window, at, window->mapToGlobal(at), state, button, type, Qt::NoModifier,
                        stamp += 20);
    QCoreApplication::processEvents();
  };
  send(from, Qt::NoButton, Qt::NoButton, QEvent::MouseMove);
  send(from, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
  for (int i = 1; i <= steps; ++i)
    send(from + (to - from) * i / steps, Qt::LeftButton, Qt::NoButton, QEvent::MouseMove);
  send(to, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
}

}  // namespace skeldrin::app::testing_shell
