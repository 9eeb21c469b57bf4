#pragma once

// With no GPU device, OpenGL is Mesa's software rasterizer: loading it and compiling its shaders
// costs more at start than Qt Quick's own software renderer spends drawing. A backend the user
// chose stays. Header-only, so the benchmark's minimal window chooses as the app does without
// linking the app.

#include <QDir>
#include <QFileInfo>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QString>
#include <QStringList>

namespace skeldrin::app {

inline void preferSoftwareRendererWithoutGPU() {
  for (const char* chosen : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND"})
    if (qEnvironmentVariableIsSet(chosen)) return;
  const bool gpu = !QDir(QStringLiteral("/dev/dri"))
                        .entryList({QStringLiteral("renderD*")}, QDir::System)
                        .isEmpty() ||
                   QFileInfo::exists(QStringLiteral("/dev/nvidiactl"));
  if (!gpu) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace skeldrin::app
