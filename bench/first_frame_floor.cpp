// The floor under the app's first frame, for scripts/bench: a minimal Qt Quick Controls window (a
// label and a button in the Basic style, drawn by the renderer the app would choose here) prints
// the monotonic clock at its first frame as the app does, and stays until it is ended.

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "Skeldrin/shell/softwarerenderer.h"

namespace {

const char* const window = R"(
import QtQuick
import QtQuick.Controls

ApplicationWindow {
    width: 400
    height: 300
    visible: true
    title: "Floor"
    Column {
        anchors.centerIn: parent
        spacing: 8
        Label { text: "A minimal window" }
        Button { text: "Button" }
    }
}
)";

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  skeldrin::app::preferSoftwareRendererWithoutGPU();
  QQmlApplicationEngine engine;
  engine.loadData(window);
  if (engine.rootObjects().isEmpty()) return 1;
  auto* shown = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (shown == nullptr) return 1;
  std::atomic_bool reported = false;
  QObject::connect(
      shown, &QQuickWindow::frameSwapped, shown,
      [&reported] {
        if (reported.exchange(true)) return;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(stderr, "first_frame_monotonic_ns=%lld\n",
                     static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
        std::fflush(stderr);
      },
      Qt::DirectConnection);
  return QGuiApplication::exec();
}
