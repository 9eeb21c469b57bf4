// setup over a configuration that is already there: what it keeps of it. A file that loads is
// kept whole; one that does not keeps every setting that reads and passes on its own, and names
// the others. A setting that keeps the dashboard closed is never put back to a default that may
// open it: the file is refused with what to fix.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ostream>

#include "cmd/skeldrin/output.h"
#include "cmd/skeldrin/setup.h"

namespace skeldrin::cmd {

namespace {

// The settings whose default may open what the file closed, and the flag that names each.
struct guarded {
  std::string_view key;
  std::string_view flag;  // empty: only the file can say it
};
constexpr guarded kGuarded[] = {
    {"listen", "--listen"},
    {"lanDashboard", "--localhost-only"},
    {"bonjour", ""},
    {"adminToken", ""},
};

base::Error unreadable(const std::string& path, const base::Error& why) {
  return base::Errorf(
      "config {} cannot be read, so setup cannot keep its settings: {}\nFix the file, or move it "
      "away to set up anew, then run setup again",
      path, why);
}

}  // namespace

base::Result<config::Config> keptConfig(const std::string& path, const setupOpts& o,
                                        std::ostream& out) {
  // Load restricts a readable file to 0600 before anything else.
  if (config::Load(path)) {
    auto data = config::ReadFile(path);
    if (!data) return base::Fail(unreadable(path, data.error()));
    auto cfg = config::Decode(*data, path);
    if (!cfg) return base::Fail(unreadable(path, cfg.error()));
    return std::move(*cfg);
  }
  auto data = config::ReadFile(path);
  if (!data) return base::Fail(unreadable(path, data.error()));
  auto s = config::SalvageSettings(*data);
  if (!s) return base::Fail(unreadable(path, s.error()));
  std::vector<std::string> closed;
  for (const auto& [key, why] : s->Reset) {
    for (const guarded& g : kGuarded) {
      if (key != g.key) continue;
      const bool named =
          (g.key == "listen" && o.ListenGiven) || (g.key == "lanDashboard" && o.LocalOnlyGiven);
      if (named) continue;
      closed.push_back(g.flag.empty() ? fmt::format("{}: {}", key, why)
                                      : fmt::format("{}: {} (or pass {})", key, why, g.flag));
    }
  }
  if (!closed.empty()) {
    return base::Fail(base::Error(fmt::format(
        "config {} holds settings that setup cannot read and will not put back to a default "
        "that may open the dashboard:\n  {}\nFix them in the file, then run setup again",
        path, fmt::join(closed, "\n  "))));
  }
  auto cfg = config::Decode(s->Kept, path);
  if (!cfg) return base::Fail(unreadable(path, cfg.error()));
  if (!s->Reset.empty()) {
    std::string lines;
    for (const auto& [key, why] : s->Reset)
      lines += fmt::format("  {}: {}\n", key, why);
    (void)writeAll(out, fmt::format("Config {} does not load; setup keeps every setting that "
                                    "does and puts these back to their defaults:\n{}",
                                    path, lines));
  }
  return std::move(*cfg);
}

}  // namespace skeldrin::cmd
