#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/proc.h"
#include "internal/bonjour/bonjour.h"
#include "internal/bonjour/detail.h"

namespace skeldrin::bonjour {

using base::Error;
using base::Errorf;

namespace {

// A process left behind is adopted by process 1, or by the user's service manager, which takes
// in the orphans of everything it started.
bool adoptedBySystem(pid_t parent) {
  if (parent == 1) return true;
  auto st = base::proc::Process(parent).ReadStat();
  return st && st->comm == "systemd";
}

}  // namespace

namespace detail {

ReapResult reapOrphans(const std::string& path, uid_t uid,
                       const std::function<bool(pid_t parent)>& adopted) {
  ReapResult r;
  const std::string prefix = path + " -P Skeldrin";
  auto procs = base::proc::List();
  if (!procs) {
    r.Err = Errorf("look for orphaned dns-sd registrations (/proc): {}", procs.error());
    return r;
  }

  std::vector<Error> errs;
  for (const base::proc::Process& p : *procs) {
    // A process that ends while it is looked at is simply passed over; so is one that is not
    // the user's (by its real id, as pgrep -U compares it).
    auto owner = p.RealUID();
    if (!owner || *owner != uid) continue;
    auto st = p.ReadStat();
    if (!st || !adopted(static_cast<pid_t>(st->ppid))) continue;
    if (!p.CommandLine().value_or("").starts_with(prefix)) continue;
    const pid_t pid = p.PID();
    if (::kill(pid, SIGTERM) != 0) {
      int err = errno;
      if (err != ESRCH) {
        errs.push_back(
            Errorf("terminate orphaned dns-sd {}: {}", pid, Error(base::ErrnoText(err))));
        continue;
      }
    }
    r.PIDs.push_back(pid);
  }
  r.Err = base::Join(std::move(errs));
  return r;
}

}  // namespace detail

ReapResult ReapOrphans(const std::string& path) {
  return detail::reapOrphans(path, ::getuid(), adoptedBySystem);
}

}  // namespace skeldrin::bonjour
