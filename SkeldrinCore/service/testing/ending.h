#pragma once

// The gate's leave for the tests of what takes it: the tests of the service layer below the gate
// act as a fleet with no job running would let them.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "SkeldrinCore/service/ending.h"

namespace skeldrin::app {

struct ServiceEndingForTests {
  static ServiceEnding leave() { return ServiceEnding(ServiceEnding::Because::idle); }

  // An end of the service that runs every ending at once, its preparation first; answers records
  // each kind asked for when given.
  static EndService atOnce(std::shared_ptr<std::vector<ServiceEndingKind>> asked = nullptr) {
    return [asked](ServiceEndingKind kind, EndingAction action,
                   EndingPrepare prepare) -> QCoro::Task<EndingAnswer> {
      if (asked) asked->push_back(kind);
      if (prepare && !co_await prepare()) co_return EndingAnswer::cancelled;
      co_await action(leave());
      co_return EndingAnswer::now;
    };
  }

  // An end of the service whose user chose to wait for the jobs: the preparation runs, and the
  // ending is kept in held, to run as the fleet's last job ends.
  static EndService whenIdle(
      std::shared_ptr<std::function<QCoro::Task<std::optional<QString>>()>> held) {
    return [held](ServiceEndingKind, EndingAction action,
                  EndingPrepare prepare) -> QCoro::Task<EndingAnswer> {
      if (prepare && !co_await prepare()) co_return EndingAnswer::cancelled;
      *held = [action] { return action(leave()); };
      co_return EndingAnswer::whenIdle;
    };
  }
};

}  // namespace skeldrin::app
