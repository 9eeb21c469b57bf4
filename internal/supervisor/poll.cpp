#include <algorithm>
#include <set>

#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

base::Duration pollIntervalFor(const config::Config& cfg) {
  const base::Duration configured = cfg.PollInterval();
  int64_t nTargets = 0;
  std::set<std::string> repos;
  auto lower = [](std::string s) {
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const config::Pool& p : cfg.Pools) {
    nTargets += static_cast<int64_t>(p.ParsedTargets.size());
    for (const std::string& w : p.WatchRepos)
      repos.insert(lower(w));
    for (const fleet::Target& t : p.ParsedTargets) {
      if (t.Kind == fleet::TargetKind::Repo) repos.insert(lower(t.String()));
    }
  }
  const int64_t count = nTargets + 2 * static_cast<int64_t>(repos.size());
  return std::max(configured, base::Duration(count * 1'500'000'000));
}

void Manager::reportPollError(const std::string& key, const base::Error& err) {
  const std::string message = describeAPIError(err);
  bool repeat = false;
  {
    std::lock_guard lk(mu);
    auto it = pollErrs.find(key);
    repeat = it != pollErrs.end() && it->second == message;
    pollErrs[key] = message;
    if (auto reset = fleet::RateLimitReset(err)) pollPause = now().Add(untilReset(*reset));
  }
  if (repeat) {
    log.Error("poll failed (repeat)", {{"err", message}});
    return;
  }
  event("", fleet::EventKind::Error, message);
}

void Manager::clearPollError(const std::string& key) {
  std::string previous;
  {
    std::lock_guard lk(mu);
    auto it = pollErrs.find(key);
    if (it == pollErrs.end()) return;
    previous = std::move(it->second);
    pollErrs.erase(it);
  }
  log.Info("poll recovered", {{"key", key}, {"previous_err", previous}});
}

}  // namespace skeldrin::supervisor
