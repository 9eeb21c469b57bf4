#pragma once

// openbox, the window manager of a plain desktop, on the X display a test's environment names.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process/process.h"

namespace skeldrin::testsupport::process {

class Openbox {
 public:
  // env: the "NAME=value" entries it runs with, DISPLAY among them.
  explicit Openbox(const std::vector<std::string>& env);
  // Asked to quit, openbox hands the keyboard focus and the screen's properties back. Killed, it
  // left the next windows of the test's process losing the focus a moment after they got it.
  ~Openbox();
  Openbox(const Openbox&) = delete;
  Openbox& operator=(const Openbox&) = delete;

  // Whether it manages the windows mapped from now on, within limit. Owning the screen is not
  // enough: a window mapped before openbox has adopted the ones already there is adopted with
  // them, and never given the focus.
  bool WaitReady(std::chrono::milliseconds limit);
  // Whether it ended within limit once asked to quit.
  bool Quit(std::chrono::milliseconds limit);
  std::string Err() const { return child_.Err(); }

 private:
  std::filesystem::path ready_;
  Child child_;
};

}  // namespace skeldrin::testsupport::process
