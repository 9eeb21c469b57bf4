#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "internal/base/proc.h"
#include "internal/runner/detail.h"

namespace skeldrin::runner::detail {

base::Result<std::string> execPS() {
  return execPS("/proc");
}

// The listing that "ps -ww -A -o pid=,pgid=,command=" gives, made from /proc: one line per
// process with its id, its group id and its argument list.
base::Result<std::string> execPS(const std::filesystem::path& procRoot) {
  auto procs = base::proc::List(procRoot);
  if (!procs) return base::Fail(base::Errorf("list processes: {}", procs.error()));
  std::string out;
  for (const base::proc::Process& p : *procs) {
    // A process that ends while the listing is made is left out.
    auto st = p.ReadStat();
    if (!st) continue;
    std::string command = p.CommandLine().value_or("");
    if (command.empty()) {
      // Kernel threads and exited processes have no arguments; ps shows their name.
      command = "[" + st->comm + "]";
      if (st->state == 'Z') command += " <defunct>";
    }
    std::replace(command.begin(), command.end(), '\n', ' ');
    out += fmt::format("{} {} {}\n", p.PID(), st->pgid, command);
  }
  return out;
}

}  // namespace skeldrin::runner::detail
