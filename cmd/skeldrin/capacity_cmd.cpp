// capacity: how many runner slots this machine supports.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/output.h"
#include "internal/base/file.h"
#include "internal/config/config.h"

namespace skeldrin::cmd {

namespace {

// The JSON form of `capacity --json`; the app reads it, so the key order is fixed.
std::string capacityReport(const capacity::Capacity& plan, const capacity::Host& host) {
  nlohmann::ordered_json perResource = nlohmann::ordered_json::object();
  for (const auto& [name, n] : plan.PerResource)
    perResource[name] = n;
  nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
  for (const auto& w : plan.Warnings)
    warnings.push_back(w);
  nlohmann::ordered_json o;
  o["maxSlots"] = plan.MaxSlots;
  o["limitedBy"] = plan.LimitedBy;
  o["perResource"] = std::move(perResource);
  o["warnings"] = std::move(warnings);
  o["memoryBytes"] = host.MemoryBytes;
  o["performanceCores"] = host.PerformanceCores;
  o["diskFreeBytes"] = host.DiskFreeBytes;
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

base::Status runCapacity(const Args& args, capacity::Probe& probe, std::ostream& out,
                         std::ostream& err) {
  FlagSet fs("capacity", err);
  auto cfgPath = configFlag(fs);
  if (!cfgPath) return base::Fail(cfgPath.error());
  bool* asJSON = fs.Switch("json", "print machine-readable JSON");
  if (auto ok = parseFlags(fs, args); !ok) return ok;
  const std::string& path = **cfgPath;

  capacity::Budget budget = capacity::DefaultBudget();
  // The disk measured is the one the runners will live on: the config's dataDir, as the daemon
  // and setup measure it; the default folder without a config.
  auto dir = config::ServedDataDir("");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto cfg = config::Load(path);
    if (!cfg) return base::Fail(base::Errorf("capacity: {}", cfg.error()));
    budget = cfg->Budget();
    dir = cfg->DataDir;
  } else if (errno != ENOENT) {
    return base::Fail(
        base::Errorf("capacity: read config: {}", base::PathError("stat", path, errno)));
  }
  if (!dir) return base::Fail(dir.error());
  auto host = probe.Host(*dir);
  if (!host) return base::Fail(base::Errorf("capacity: {}", host.error()));
  capacity::Capacity plan = capacity::Plan(*host, budget);

  if (*asJSON) return writeAll(out, capacityReport(plan, *host));
  return writeAll(out,
                  fmt::format("This computer supports {} sessions (limited by {}): {} RAM, {} "
                              "performance cores, {} free disk.\n",
                              plan.MaxSlots, plan.LimitedBy, capacity::FormatGiB(host->MemoryBytes),
                              host->PerformanceCores, capacity::FormatGB(host->DiskFreeBytes)));
}

}  // namespace skeldrin::cmd
