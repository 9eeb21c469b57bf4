// GoogleTest main for the app's tests: the tests run inside a Qt application object so that
// event loops, timers, processes and network replies work, on the offscreen platform unless the
// test is given a display.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#ifdef SKELDRIN_GUI_TEST
#include <QGuiApplication>
using TestApplication = QGuiApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleMock(&argc, argv);
  TestApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
