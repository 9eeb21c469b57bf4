#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

void Manager::planCapacity() {
  budget = cfg.Budget();
  auto host = probe->Host(cfg.DataDir);
  if (!host) {
    capErr = base::Errorf("measure this computer's capacity: {}", host.error());
    log.Error("capacity detection failed", {{"err", capErr}});
    return;
  }
  cap::Capacity plan = cap::Plan(*host, budget);
  const bool overcommit = cfg.Overcommit();
  const int64_t configured = static_cast<int64_t>(slots.size());

  fleet::CapacityStatus cs;
  cs.Host = *host;
  cs.Budget = budget;
  cs.MaxSlots = plan.MaxSlots;
  cs.LimitedBy = plan.LimitedBy;
  cs.PerResource = plan.PerResource;
  cs.ConfiguredSlots = configured;
  cs.EffectiveSlots = configured;
  cs.Overcommit = overcommit;
  cs.Warnings = plan.Warnings;

  for (const std::string& w : plan.Warnings)
    event("", fleet::EventKind::Error, "capacity warning: " + w);

  const std::string summary = fleet::CapacitySummary(plan.MaxSlots, plan.LimitedBy);
  if (cap::NeedsOvercommit(configured, plan.MaxSlots)) {
    std::string msg;
    if (overcommit) {
      msg = fmt::format("overcommitted: running {} sessions but {}", configured, summary);
    } else {
      cs.EffectiveSlots = plan.MaxSlots;
      std::string parked;
      {
        std::lock_guard lk(mu);
        for (size_t i = static_cast<size_t>(plan.MaxSlots); i < slots.size(); ++i) {
          slot& s = *slots[i];
          s.parked = true;
          // The state changes without a new stateSince: the slot has been stopped since start.
          s.st.State = fleet::SlotState::Stopped;
          s.st.LastError = fleet::OverCapacity(summary);
          if (!parked.empty()) parked += ", ";
          parked += s.name;
        }
      }
      msg = fleet::OverCapacity(
          fmt::format("{} sessions configured but {}; parked {}. Lower pool sizes, or set "
                      "capacity.overcommit to run them anyway",
                      configured, summary, parked));
    }
    cs.Warnings.push_back(msg);
    event("", fleet::EventKind::Error, msg);
  }

  {
    std::lock_guard lk(mu);
    capacity = cs;
  }
  log.Info("capacity planned", {{"max_slots", cs.MaxSlots},
                                {"limited_by", cs.LimitedBy},
                                {"configured", cs.ConfiguredSlots},
                                {"effective", cs.EffectiveSlots},
                                {"overcommit", cs.Overcommit}});
}

base::Result<cap::Disk> Manager::measureDisk() {
  auto d = probe->Disk(cfg.DataDir);
  if (!d) return base::Fail(d.error());
  std::lock_guard lk(mu);
  capacity.Host.DiskFreeBytes = d->FreeBytes;
  capacity.Host.DiskTotalBytes = d->TotalBytes;
  return *d;
}

std::pair<result, bool> Manager::checkDisk(const base::Context& ctx, slot& s) {
  auto d = measureDisk();
  if (!d) return {provisionFailed(ctx, s, "measure free disk", d.error()), false};
  // An old slot copy still being removed is free space in a moment. Counting it walks those
  // trees, so only a disk that is short without them is asked.
  uint64_t free = d->FreeBytes;
  if (!cap::LowDisk(free, budget).empty()) free += ws->FreeingBytes();
  if (std::string low = cap::LowDisk(free, budget); !low.empty()) {
    recordFailure(s, low);
    return {resultFailed, false};
  }
  return {resultRecycle, true};
}

void Manager::makeSpare(const std::string& slotName, const std::string& dist) {
  if (runContext().Done()) return;  // the slot is being stopped; its copies go
  auto d = measureDisk();
  if (!d) return;
  // The spare must leave what the next runner's check asks for, as the old copy it replaces is
  // freed only once the spare is in place.
  const uint64_t bytes = ws->CopyBytes(dist);
  if (d->FreeBytes < bytes || !cap::LowDisk(d->FreeBytes - bytes, budget).empty()) {
    log.Info("no spare slot copy: the disk is short", {{"slot", slotName}});
    return;
  }
  if (auto ok = ws->PrepareSpare(dist, slotName); !ok) {
    // The next runner's copy is made at its start, as without a spare.
    log.Warn("spare slot copy failed", {{"slot", slotName}, {"err", ok.error()}});
  }
}

void Manager::refreshDisk() {
  auto d = measureDisk();
  if (!d) {
    reportPollError("disk", base::Errorf("measure free disk: {}", d.error()));
    return;
  }
  clearPollError("disk");
}

}  // namespace skeldrin::supervisor
