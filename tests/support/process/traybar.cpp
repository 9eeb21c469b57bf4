#include "tests/support/process/traybar.h"

#include <signal.h>

#include <thread>

namespace skeldrin::testsupport::process {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = "/usr/bin/gtk-sni-tray-standalone";

}  // namespace

TrayBar::TrayBar(const std::vector<std::string>& env) : env_(env) {
  start();
}

TrayBar::~TrayBar() {
  if (!child_->Wait(0ms)) {
    child_->Signal(SIGTERM);
    (void)child_->Wait(10s);
  }
}

void TrayBar::start() {
  child_ = std::make_unique<Child>(kProgram, std::vector<std::string>{"--watcher", "--top"},
                                   Options{.env = env_});
}

bool TrayBar::WaitReady(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto watcherOnBus = [&] {
    return Run("/usr/bin/dbus-send",
               {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                "string:org.kde.StatusNotifierWatcher"},
               {.env = env_})
               .out.find("boolean true") != std::string::npos;
  };
  const auto barShown = [&] {
    return !Run("/usr/bin/xdotool",
                {"search", "--onlyvisible", "--class", "gtk-sni-tray-standalone"}, {.env = env_})
                .out.empty();
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    const bool up =
        Eventually([&] { return child_->Wait(0ms) || (watcherOnBus() && barShown()); }, left);
    // A host that ends does so as it starts: half a second more shows that it stays.
    if (up && !child_->Wait(0ms)) std::this_thread::sleep_for(500ms);
    if (!child_->Wait(0ms)) return up;
    ended_ += child_->Out() + child_->Err();
    start();
  }
  return false;
}

std::string TrayBar::State() const {
  const std::optional<int> code = child_->Wait(0ms);
  return (code ? "the tray host ended with " + std::to_string(*code)
               : std::string("the tray host runs")) +
         "; what it said:\n" + ended_ + child_->Out() + child_->Err();
}

}  // namespace skeldrin::testsupport::process
