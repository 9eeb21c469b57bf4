// setup's slot count: what this machine supports, against what the flags ask for.

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <sstream>

#include "cmd/skeldrin/output.h"
#include "cmd/skeldrin/setup.h"

namespace skeldrin::cmd {

base::Result<int64_t> planSize(const setupChoice& c, int64_t keptSeats, capacity::Probe& probe,
                               const std::filesystem::path& dir, std::ostream& out,
                               const capacity::Budget& budget) {
  auto host = probe.Host(dir);
  if (!host) return base::Fail(base::Errorf("setup: {}", host.error()));
  capacity::Capacity plan = capacity::Plan(*host, budget);
  (void)writeAll(out,
                 fmt::format("This computer supports {} sessions (limited by {}): {} RAM, {} "
                             "performance cores, {} free disk.\n",
                             plan.MaxSlots, plan.LimitedBy, capacity::FormatGiB(host->MemoryBytes),
                             host->PerformanceCores, capacity::FormatGB(host->DiskFreeBytes)));
  for (const auto& w : plan.Warnings)
    (void)writeAll(out, fmt::format("Warning: {}\n", w));
  const int64_t wanted = c.Pools.Size;
  if (wanted == 0) {
    (void)writeAll(out, fmt::format("Using {} slot(s); pass --size to change.\n", plan.MaxSlots));
    // The pools setup leaves as they are keep their seats.
    return std::max<int64_t>(plan.MaxSlots - keptSeats, 1);
  }
  // A pool past the cap is refused, overcommitted or not; public and private targets may split
  // the size into pools that fit.
  std::ostringstream notes;
  for (const config::Pool& p : setupPools(c.Pools, notes)) {
    if (p.Size <= capacity::MaxSlots) continue;
    return base::Fail(base::Error(
        fmt::format("--size {} is more than one pool holds, with --overcommit too (at most {} "
                    "slots); use --size {} or less",
                    wanted, capacity::MaxSlots, capacity::MaxSlots)));
  }
  // The machine runs every pool's slots: the ones setup leaves as they are count too.
  const int64_t all = wanted + keptSeats;
  if (!capacity::NeedsOvercommit(all, plan.MaxSlots)) return wanted;
  if (c.Overcommit) {
    (void)writeAll(
        out, fmt::format("Overcommitting: running {} slots on a computer that supports {}.\n", all,
                         plan.MaxSlots));
    return wanted;
  }
  return base::Fail(base::Error(
      fmt::format("--size {} is more than this computer supports ({} sessions, limited by {}); use "
                  "--size {} or less, or pass --overcommit to run {} anyway",
                  all, plan.MaxSlots, plan.LimitedBy, plan.MaxSlots, all)));
}

}  // namespace skeldrin::cmd
