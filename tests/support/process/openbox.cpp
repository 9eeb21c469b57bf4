/*
 * Starts openbox and learns that it is ready from a file: its startup command touches the path in
 * ready_, and WaitReady polls for it. The path has to exist before child_ is built from it. On
 * destruction openbox is asked to quit before the file is removed.
 */
#include "tests/support/process/openbox.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

namespace skeldrin::testsupport::process {
namespace {

// The pid and the counter keep marks of different processes and instances apart.
std::filesystem::path readyMark() {
  static std::atomic<int> made = 0;
  return std::filesystem::temp_directory_path() /
         ("openbox-ready-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
}

}  // namespace

// openbox runs its startup command once it has taken the screen and adopted the windows there.
Openbox::Openbox(const std::vector<std::string>& env)
    : ready_(readyMark()),
      child_("/usr/bin/openbox", {"--sm-disable", "--startup", "/usr/bin/touch " + ready_.string()},
             {.env = env}) {}

Openbox::~Openbox() {
  (void)Quit(std::chrono::seconds(20));
  std::error_code ignored;
  std::filesystem::remove(ready_, ignored);
}

bool Openbox::WaitReady(std::chrono::milliseconds limit) {
  return Eventually(
      [&] {
        std::error_code ignored;
        return std::filesystem::exists(ready_, ignored);
      },
      limit);
}

bool Openbox::Quit(std::chrono::milliseconds limit) {
  if (child_.Wait(std::chrono::milliseconds(0))) return true;
  child_.Signal(SIGTERM);
  return child_.Wait(limit).has_value();
}

}  // namespace skeldrin::testsupport::process
