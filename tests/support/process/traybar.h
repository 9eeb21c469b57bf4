#pragma once

// gtk-sni-tray-standalone: a bar along the top of the screen that hosts StatusNotifierItems and
// runs the watcher they register with, on the display and session bus a test's environment names.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process/process.h"

namespace skeldrin::testsupport::process {

class TrayBar {
 public:
  // env: the "NAME=value" entries it runs with, DISPLAY and the session bus among them.
  explicit TrayBar(const std::vector<std::string>& env);
  ~TrayBar();
  TrayBar(const TrayBar&) = delete;
  TrayBar& operator=(const TrayBar&) = delete;

  // Whether the watcher is on the bus and the bar shows, within limit. Now and then the host
  // ends as it starts ("Pattern match failure" after an UnknownObject answer from the bus);
  // then it is started again, as a session restarts its panel.
  bool WaitReady(std::chrono::milliseconds limit);
  // Whether the host runs, and what every host started so far said.
  std::string State() const;

 private:
  void start();

  std::vector<std::string> env_;
  std::unique_ptr<Child> child_;
  std::string ended_;  // what the hosts that ended said
};

}  // namespace skeldrin::testsupport::process
