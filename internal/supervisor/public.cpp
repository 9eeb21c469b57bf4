#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

namespace {

class guardAdapter final : public PublicGuard {
 public:
  explicit guardAdapter(std::shared_ptr<publicguard::Guard> g) : g_(std::move(g)) {}
  Verdict Check(const base::Context& ctx, const fleet::Target& target) override {
    return g_->Check(ctx, target);
  }

 private:
  std::shared_ptr<publicguard::Guard> g_;
};

}  // namespace

std::shared_ptr<PublicGuard> AdaptGuard(std::shared_ptr<publicguard::Guard> guard) {
  if (!guard) return nullptr;
  return std::make_shared<guardAdapter>(std::move(guard));
}

bool Manager::checkPublic(const base::Context& ctx) {
  std::shared_ptr<PublicGuard> g;
  {
    std::lock_guard lk(mu);
    g = guard;
  }
  if (!g) return false;
  bool retry = false;
  for (const auto& t : targets) {
    Verdict v = g->Check(ctx, t->parsed);
    // A round cut off by the shutdown applies nothing more.
    if (ctx.Done()) return false;
    if (v.Err && v.Transient) retry = true;
    applyVerdict(*t, v);
  }
  rebalance();
  return retry;
}

void Manager::publicLoopAfter(const base::Context& ctx, bool retry) {
  while (true) {
    base::Duration wait = publicEvery;
    if (retry && publicRetry < wait) wait = publicRetry;
    if (publicTimer(ctx, nullptr, wait) == base::kWaitCanceled) return;
    retry = checkPublic(ctx);
  }
}

void Manager::applyVerdict(target& t, const Verdict& v) {
  const std::string key = "public:" + t.name;
  bool verified = false;
  {
    std::lock_guard lk(mu);
    verified = t.pub.verified;
  }
  // A failure that may pass by itself neither lifts a refusal nor cuts off a target that passed.
  if (v.Err && v.Transient && verified) {
    reportPollError(key, base::Errorf("re-check public repo safeguards for {} (keeping the last "
                                      "result): {}",
                                      t.name, v.Err));
    return;
  }
  clearPollError(key);

  bool wasBlocked = false;
  bool blocked = false;
  std::string err;
  {
    std::lock_guard lk(mu);
    wasBlocked = t.pub.blocked;
    t.pub.isPublic = v.Public;
    t.pub.check = v.Check;
    t.pub.blocked = !v.Allowed;
    t.pub.verified = t.pub.verified || !v.Err || !v.Transient;
    t.pub.err = v.Err ? fleet::DescribeAPIError(v.Err) : "";
    blocked = t.pub.blocked;
    err = t.pub.err;
    if (blocked) {
      for (const auto& s : slots) {
        if (s->next == &t) s->next = nullptr;
      }
    }
  }
  if (blocked && !wasBlocked) event("", fleet::EventKind::Error, "refusing " + t.name + ": " + err);
  if (!blocked && wasBlocked) {
    event("", fleet::EventKind::Resume,
          t.name + " passed the public repo checks; registering runners again");
  }
  if (blocked) {
    for (const auto& s : slots)
      retireIfRefused(*s);
  }
}

std::pair<std::vector<std::string>, std::string> Manager::registrationLabels(const target& t) {
  std::lock_guard lk(mu);
  if (t.pub.blocked) return {{}, t.pub.err};
  return {publicguard::Labels(t.pool->Labels, t.pub.isPublic), ""};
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
