#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

std::pair<std::vector<std::string>, std::string> Manager::registrationLabels(const target& t) {
  std::lock_guard lk(mu);
  if (t.pub.blocked) return {{}, t.pub.err};
  std::vector<std::string> labels(t.pool->Labels.begin(), t.pool->Labels.end());
  if (t.pub.isPublic) labels.emplace_back("public");
  return {std::move(labels), ""};
}

void Manager::retireIfRefused(slot& s) {
  std::shared_ptr<fleet::Process> proc;
  std::string runnerName, targetName;
  {
    std::lock_guard lk(mu);
    if (s.cur == nullptr || !s.cur->pub.blocked || s.st.State != fleet::SlotState::Idle ||
        !s.proc || s.killed) {
      return;
    }
    s.killed = true;
    proc = s.proc;
    runnerName = s.st.RunnerName;
    targetName = s.cur->name;
  }
  event(
      s.name, fleet::EventKind::Killed,
      "retiring idle runner " + runnerName + ": " + targetName + " failed the public repo checks");
  goBackground([this, name = s.name, proc] { stopProcess(name, proc); });
}

}  // namespace skeldrin::supervisor
