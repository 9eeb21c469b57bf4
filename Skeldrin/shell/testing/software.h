#pragma once

// Quick scenes drawn by the software renderer, the same on every machine and under Xvfb.

#include <QQuickWindow>

namespace skeldrin::app::testing_shell {

// Before the first window: the scene graph keeps its first choice for the whole process.
inline void useSoftwareRenderer() {
  static const bool chosen = [] {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return true;
  }();
  (void)chosen;
}

}  // namespace skeldrin::app::testing_shell
