// GoogleTest main for the app's tests: the tests run inside a Qt application object so that
// event loops, timers, processes and network replies work, on the offscreen platform unless the
// test is given a display.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#if defined(SKELDRIN_WIDGETS_TEST)
#include <QApplication>
using TestApplication = QApplication;
#elif defined(SKELDRIN_GUI_TEST)
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
#if defined(SKELDRIN_WIDGETS_TEST)
  // The tray needs a desktop platform: X11 when there is a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
#else
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
  testing::InitGoogleMock(&argc, argv);
  TestApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
