#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/time.h"

// Decides, for one pool at one moment, which free slots go to which targets and which idle
// runners move from one target to another. Pure: no state, no I/O, no clock, no failures. The
// result is fully determined by the input, down to the order of the lists.
namespace skeldrin::alloc {

// Values outside these four are ignored: such a slot is neither free nor counted.
enum class Phase : int {
  Free = 0,     // no target; waits for one
  Pending = 1,  // assigned to or provisioning for Target, or occupied without a usable idle runner
  Idle = 2,     // a registered runner of Target waits for a job
  Busy = 3,     // the runner of Target runs a job
};

struct Target {
  std::string Name{};  // "owner/repo" or "org:<name>"
  // Queued runs not yet met by a started job.
  int64_t Queued = 0;
  // When a poll last saw queued runs; zero if never.
  base::Time LastDemand{};
  // The last registration or provisioning attempt failed.
  bool Failing = false;
};

struct Slot {
  std::string Name{};
  std::string Target{};  // empty for a free slot
  alloc::Phase Phase = alloc::Phase::Free;
  base::Time IdleSince{};  // for an idle slot, when its runner became idle
};

struct Input {
  std::vector<alloc::Target> Targets{};  // configuration order; the position is the target's index
  std::vector<alloc::Slot> Slots{};      // any order
  bool Draining = false;
  int64_t Cursor = 0;  // rotates the tie-break ranking; the caller advances it
};

struct Assignment {
  std::string Slot{};
  std::string Target{};

  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// The idle runner of Slot leaves From and its slot goes to To.
struct Steal {
  std::string Slot{};
  std::string From{};
  std::string To{};

  friend bool operator==(const Steal&, const Steal&) = default;
};

struct Plan {
  std::vector<Assignment> Assign{};  // in the order they were made
  std::vector<alloc::Steal> Steal{};

  bool Empty() const { return Assign.empty() && Steal.empty(); }

  friend bool operator==(const Plan&, const Plan&) = default;
};

// The plan for one pool: nothing while draining or without targets; otherwise every free slot is
// given to a target, then idle runners are moved towards unmet demand.
Plan Allocate(const Input& in);

}  // namespace skeldrin::alloc
