// GoogleTest main for the app's tests: the tests run inside a Qt application object so that
// event loops, timers, processes and network replies work, on the offscreen platform unless the
// test is given a display.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/qt/shards.h"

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

namespace {

// With SKELDRIN_TEST_SHARD=<index>/<count>, only that shard of the tests runs, dealt out by the
// costs of the file SKELDRIN_TEST_COSTS names (shards.h). False when either cannot be read.
bool chooseShard() {
  const std::string shard = qEnvironmentVariable("SKELDRIN_TEST_SHARD").toStdString();
  if (shard.empty()) return true;
  std::istringstream fields(shard);
  int index = -1;
  int count = 0;
  char slash = 0;
  if (!(fields >> index >> slash >> count) || slash != '/' || index < 0 || index >= count) {
    std::cerr << "SKELDRIN_TEST_SHARD is not <index>/<count>: " << shard << "\n";
    return false;
  }
  const std::string path = qEnvironmentVariable("SKELDRIN_TEST_COSTS").toStdString();
  std::ifstream file(path);
  const auto costs = file ? skeldrin::testsupport::parseTestCosts(file)
                          : std::optional<skeldrin::testsupport::TestCosts>();
  if (!costs) {
    std::cerr << "SKELDRIN_TEST_COSTS names no readable list of test costs: " << path << "\n";
    return false;
  }
  std::vector<std::string> tests;
  const testing::UnitTest* unit = testing::UnitTest::GetInstance();
  for (int s = 0; s < unit->total_test_suite_count(); ++s) {
    const testing::TestSuite* suite = unit->GetTestSuite(s);
    for (int t = 0; t < suite->total_test_count(); ++t)
      tests.push_back(std::string(suite->name()) + '.' + suite->GetTestInfo(t)->name());
  }
  std::string filter;
  for (const std::string& test : skeldrin::testsupport::shardOf(tests, *costs, index, count))
    filter += (filter.empty() ? "" : ":") + test;
  GTEST_FLAG_SET(filter, filter.empty() ? "-*" : filter);
  return true;
}

}  // namespace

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
  if (!chooseShard()) return 2;
  TestApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
