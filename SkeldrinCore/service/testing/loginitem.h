#pragma once

// A scripted login item for the tests of what drives it: its state, what registering does, and
// each call written to a calls file (the fake systemctl's, so one list shows the order of both).

#include <QTemporaryDir>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "SkeldrinCore/process/runner.h"
#include "SkeldrinCore/service/agent.h"
#include "SkeldrinCore/service/loginitem.h"

namespace skeldrin::app::testing_service {

class FakeLoginItem : public LoginItemServicing {
 public:
  explicit FakeLoginItem(std::filesystem::path calls) : calls_(std::move(calls)) {}

  DaemonAgentState state = DaemonAgentState::notRegistered;
  // Read by the next status calls, one each, before state.
  mutable std::deque<DaemonAgentState> upcoming;
  std::optional<LoginItemError> registerError;
  DaemonAgentState afterRegister = DaemonAgentState::enabled;
  std::optional<LoginItemError> unregisterError;

  QCoro::Task<DaemonAgentState> status() const override {
    if (upcoming.empty()) co_return state;
    const DaemonAgentState next = upcoming.front();
    upcoming.pop_front();
    co_return next;
  }
  [[nodiscard]] QCoro::Task<std::expected<void, LoginItemError>> registerService(
      ServiceEnding) override {
    log("login item: register");
    if (registerError) co_return std::unexpected(*registerError);
    state = afterRegister;
    co_return {};
  }
  [[nodiscard]] QCoro::Task<std::expected<void, LoginItemError>> unregisterService(
      ServiceEnding) override {
    log("login item: unregister");
    if (unregisterError) co_return std::unexpected(*unregisterError);
    state = DaemonAgentState::notRegistered;
    co_return {};
  }
  // The registered unit is another place's (the app was moved).
  bool anotherPlace = false;
  bool namesAnotherPlace() const override { return anotherPlace; }

  QCoro::Task<void> openSystemSettings() override {
    log("login item: open settings");
    co_return;
  }

 private:
  void log(const std::string& line) const {
    std::filesystem::create_directories(calls_.parent_path());
    std::ofstream(calls_, std::ios::app) << line << "\n";
  }

  std::filesystem::path calls_;
};

// An agent whose files all lie in dir, over a fake login item: for a view that needs a service
// setup model but never reaches the service.
inline DaemonAgent agentIn(const QTemporaryDir& dir) {
  return DaemonAgent(
      DaemonServiceController(dir.filePath("bin/skeldrin"), std::make_shared<SystemProcessRunner>(),
                              Systemctl(std::make_shared<SystemProcessRunner>()), std::nullopt),
      std::make_shared<FakeLoginItem>(dir.filePath("login").toStdString()),
      LegacyLaunchAgent(dir.filePath("unit.service"),
                        Systemctl(std::make_shared<SystemProcessRunner>())));
}

}  // namespace skeldrin::app::testing_service
