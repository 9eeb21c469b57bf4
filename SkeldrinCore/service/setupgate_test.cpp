// The setup gate as a table from facts to states, the restart offer at its boundary, the notices,
// and the targets read from the daemon's configuration file.

#include "SkeldrinCore/service/setupgate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skeldrin::app::setupgate_test {
namespace {

using Kind = SetupState::Kind;

// Fixed times keep the tests independent of the clock. The launch lies 600 s before kNow, so a
// since taken from it can't be mistaken for one taken from the last answer.
const QDateTime kLaunch =
    QDateTime::fromString(QStringLiteral("2026-12-14T09:00:00Z"), Qt::ISODate);
const QDateTime kNow = kLaunch.addSecs(600);

// Left out, targets stays nullopt: a status without a targets list, where only the pools can show
// that a target is served.
Status statusWith(std::vector<PoolStatus> pools,
                  std::optional<std::vector<TargetStatus>> targets = {}) {
  Status s;
  s.pools = std::move(pools);
  s.targets = std::move(targets);
  return s;
}

// Without pollError the pool reports no failure, so tokenRejected is false for it.
PoolStatus pool(QString target, std::optional<QString> pollError = {}) {
  PoolStatus p;
  p.target = std::move(target);
  p.pollError = std::move(pollError);
  return p;
}

// A local daemon, set up for acme/web, loaded, answering a moment ago and serving its target.
SetupFacts working() {
  // The table's cases start from this ready state and change what they need, so a different result
  // comes from that change alone. The answer is 2 s old, well inside the 15 s window.
  SetupFacts f;
  f.isLocalDaemon = true;
  f.hasDaemonToken = true;
  f.hasSessionToken = true;
  f.serviceLoaded = true;
  f.configuredTarget = QStringLiteral("acme/web");
  f.status = statusWith({pool(QStringLiteral("acme/web"))});
  f.lastAnswer = kNow.addSecs(-2);
  f.launchedAt = kLaunch;
  f.now = kNow;
  return f;
}

// Order matters in evaluate, so several rows hold facts to which two rules apply and pin which one
// wins, such as a served target whose token GitHub refuses.
TEST(SetupGate, EvaluateFirstRuleThatApplies) {
  // change edits a fresh copy of working(). The fields of want are compared one by one, so a
  // failure shows which of kind, reason and since differs.
  struct Case {
    const char* name;
    std::function<void(SetupFacts&)> change;
    SetupState want;
  };
  const std::vector<Case> cases = {
      {"working", [](SetupFacts&) {}, SetupState::ready()},
      {"remote daemon whatever else",
       [](SetupFacts& f) {
         // Resets isLocalDaemon to false along with all the rest; ready must still come out with
         // almost nothing known.
         f = SetupFacts{};
         f.now = kNow;
       },
       SetupState::ready()},
      {"daemon token unknown, not signed in",
       [](SetupFacts& f) {
         // An unknown daemon token is decided before the session token is looked at, so the
         // missing sign-in isn't reported yet.
         f.hasDaemonToken.reset();
         f.hasSessionToken = false;
       },
       SetupState::checking()},
      {"no daemon token, not signed in",
       [](SetupFacts& f) {
         // With both tokens missing, signing in comes first, as there is no sign-in to hand to the
         // service.
         f.hasDaemonToken = false;
         f.hasSessionToken = false;
       },
       SetupState::needsGitHub(QStringLiteral("Skeldrin isn't signed in to GitHub."))},
      {"no daemon token, signed in", [](SetupFacts& f) { f.hasDaemonToken = false; },
       SetupState::needsRunners(SetupGate::handOffTokenReason)},
      {"no configured target", [](SetupFacts& f) { f.configuredTarget.reset(); },
       SetupState::needsRunners(SetupGate::pickTargetReason)},
      {"empty configured target", [](SetupFacts& f) { f.configuredTarget = QString(); },
       SetupState::needsRunners(SetupGate::pickTargetReason)},
      // A file the daemon refuses under an installed service is that service's failure: the
      // fleet stays on screen with its bar, not the first steps.
      {"refused configuration, service never answered",
       [](SetupFacts& f) {
         // The service counts as installed, so no target is asked for; with lastAnswer cleared,
         // the state dates from the launch.
         f.configuredTarget.reset();
         f.configRefused = true;
         f.lastAnswer.reset();
       },
       SetupState::unreachable(kLaunch)},
      {"refused configuration, a daemon still answers",
       [](SetupFacts& f) {
         // The daemon answered 2 s ago and there is no target to compare, so the pools aren't
         // looked into.
         f.configuredTarget.reset();
         f.configRefused = true;
       },
       SetupState::ready()},
      {"refused configuration, service state unknown",
       [](SetupFacts& f) {
         // The unknown service is taken as installed by the target rule, and the rule after it
         // stops at checking.
         f.configuredTarget.reset();
         f.configRefused = true;
         f.serviceLoaded.reset();
       },
       SetupState::checking()},
      {"refused configuration, no service",
       [](SetupFacts& f) {
         // With no installed service to blame, the refused file doesn't count and the missing
         // target leads back to the first step.
         f.configuredTarget.reset();
         f.configRefused = true;
         f.serviceLoaded = false;
       },
       SetupState::needsRunners(SetupGate::pickTargetReason)},
      {"blank configured target is a target",
       [](SetupFacts& f) { f.configuredTarget = QStringLiteral(" "); },
       SetupState::needsRunners(QStringLiteral("The service isn't running  ."))},
      {"service state unknown", [](SetupFacts& f) { f.serviceLoaded.reset(); },
       SetupState::checking()},
      {"service not loaded", [](SetupFacts& f) { f.serviceLoaded = false; },
       SetupState::needsRunners(QStringLiteral("The background service isn't installed."))},
      {"answer 14.999 s old", [](SetupFacts& f) { f.lastAnswer = kNow.addMSecs(-14'999); },
       SetupState::ready()},
      {"answer exactly 15 s old", [](SetupFacts& f) { f.lastAnswer = kNow.addSecs(-15); },
       SetupState::unreachable(kNow.addSecs(-15))},
      {"answer from the future is recent", [](SetupFacts& f) { f.lastAnswer = kNow.addSecs(30); },
       SetupState::ready()},
      {"recent answer without status", [](SetupFacts& f) { f.status.reset(); },
       SetupState::unreachable(kNow.addSecs(-2))},
      {"never answered", [](SetupFacts& f) { f.lastAnswer.reset(); },
       SetupState::unreachable(kLaunch)},
      {"token refused by GitHub although served",
       [](SetupFacts& f) {
         // The pool says ACME/web and the configuration acme/web: the refusal must be found
         // whatever the letter case, and must win over serves, which matches the same pool.
         f.status =
             statusWith({pool(QStringLiteral("ACME/web"),
                              QStringLiteral("GET /repos/acme/web: HTTP 401: Bad credentials"))});
       },
       SetupState::needsGitHub(
           QStringLiteral("GitHub rejected the service's token. Sign in again."))},
      {"bad credentials in any case",
       [](SetupFacts& f) {
         // The phrase alone is enough, in capitals and without a status number.
         f.status =
             statusWith({pool(QStringLiteral("acme/web"), QStringLiteral("BAD CREDENTIALS"))});
       },
       SetupState::needsGitHub(
           QStringLiteral("GitHub rejected the service's token. Sign in again."))},
      {"a bare 401 in a name is not a refusal",
       [](SetupFacts& f) {
         // Here 401 is part of a repository's name and the HTTP answer is 404, so the pool counts
         // as served, not as refused.
         f.status = statusWith({pool(QStringLiteral("acme/web"),
                                     QStringLiteral("GET /repos/acme/build401: HTTP 404"))});
       },
       SetupState::ready()},
      {"another pool's refusal does not count",
       [](SetupFacts& f) {
         // Only the configured target's pool is asked for its error, so the failure of acme/api
         // has no effect on acme/web.
         f.status = statusWith({pool(QStringLiteral("acme/web")),
                                pool(QStringLiteral("acme/api"), QStringLiteral("HTTP 401"))});
       },
       SetupState::ready()},
      {"served only through the targets list, other case",
       [](SetupFacts& f) {
         // With no pools, serves goes on to the targets list, where Acme/Web matches acme/web.
         f.status = statusWith({}, std::vector<TargetStatus>{{QStringLiteral("Acme/Web")}});
       },
       SetupState::ready()},
      {"target not served",
       [](SetupFacts& f) { f.status = statusWith({pool(QStringLiteral("acme/api"))}); },
       SetupState::needsRunners(QStringLiteral("The service isn't running acme/web."))},
  };
  for (const Case& c : cases) {
    // A new snapshot for each row, so that no change reaches the next one.
    SetupFacts facts = working();
    c.change(facts);
    const SetupState got = SetupGate::evaluate(facts);
    EXPECT_EQ(got.kind, c.want.kind) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
    EXPECT_EQ(got.since, c.want.since) << c.name;
  }
}

TEST(SetupGate, RestartIsOfferedAfterSixtySecondsUnreachableOutsideUpdates) {
  SetupFacts facts = working();
  // Exactly at the limit, where the offer must already stand; the 59.9 s below must not be enough
  // yet.
  const SetupState down = SetupState::unreachable(kNow.addSecs(-60));
  EXPECT_TRUE(SetupGate::offersRestart(down, facts));
  EXPECT_FALSE(SetupGate::offersRestart(SetupState::unreachable(kNow.addMSecs(-59'900)), facts));
  // An update suppresses the offer even for the state that has just earned it.
  facts.updateInProgress = true;
  EXPECT_FALSE(SetupGate::offersRestart(down, facts));
  facts.updateInProgress = false;
  // These states leave since unset; offersRestart decides by the kind before it looks at the time.
  for (const SetupState& s :
       {SetupState::ready(), SetupState::checking(), SetupState::needsRunners(QStringLiteral("x")),
        SetupState::needsGitHub(QStringLiteral("x"))})
    EXPECT_FALSE(SetupGate::offersRestart(s, facts));
}

TEST(SetupGate, NoticesAndWhatShowsTheApp) {
  using N = SetupNotice::Kind;
  // The set's three reasons must come out as instructions, including the one that evaluate itself
  // doesn't give.
  for (const QString& reason :
       {SetupGate::pickTargetReason, SetupGate::handOffTokenReason, SetupGate::redoReason})
    EXPECT_EQ(SetupState::needsRunners(reason).notice(), (SetupNotice{reason, N::instruction}));
  const QString other = QStringLiteral("The background service isn't installed.");
  EXPECT_EQ(SetupState::needsRunners(other).notice(), (SetupNotice{other, N::problem}));
  // The text that is an instruction under needsRunners is a problem here, because needsGitHub
  // doesn't consult the set.
  EXPECT_EQ(SetupState::needsGitHub(SetupGate::pickTargetReason).notice(),
            (SetupNotice{SetupGate::pickTargetReason, N::problem}));
  for (const SetupState& s :
       {SetupState::ready(), SetupState::checking(), SetupState::unreachable(kNow)})
    EXPECT_EQ(s.notice(), std::nullopt);

  EXPECT_TRUE(SetupState::ready().showsApp());
  // unreachable shows the app and yet has no notice, so neither answer can be derived from the
  // other.
  EXPECT_TRUE(SetupState::unreachable(kNow).showsApp());
  EXPECT_FALSE(SetupState::checking().showsApp());
  EXPECT_FALSE(SetupState::needsGitHub(other).showsApp());
  EXPECT_FALSE(SetupState::needsRunners(other).showsApp());
}

TEST(SetupGate, ConfiguredTargets) {
  struct Case {
    const char* json;
    QStringList want;
  };
  // One value of a wrong type empties the whole list: the number beside c/d also discards the
  // valid a/b of the first pool. A null target or a blank entry is merely dropped. a/b and A/B are
  // both kept, since names that differ in letter case aren't merged here.
  const std::vector<Case> cases = {
      {"not json", {}},
      {"[1, 2]", {}},
      {"{}", {}},
      {R"({"pools": {}})", {}},
      {R"({"pools": [{"target": 5}]})", {}},
      {R"({"pools": [{"target": "a/b"}, {"targets": ["c/d", 1]}]})", {}},
      {R"({"pools": [{"targets": [], "target": "a/b"}]})", {}},
      {R"({"listen": ":8825", "pools": [{"target": "  a/b \n", "size": 2},
                                        {"targets": ["org:acme", ""]}]})",
       {QStringLiteral("a/b"), QStringLiteral("org:acme")}},
      {R"({"pools": [{"target": "a/b"}, {"target": null}, {"targets": ["A/B", " "]}]})",
       {QStringLiteral("a/b"), QStringLiteral("A/B")}},
  };
  for (const Case& c : cases) {
    // Both functions read the same bytes: configuredTarget must be the first entry of the list, or
    // nullopt when the list is empty.
    EXPECT_EQ(SetupGate::configuredTargets(QByteArray(c.json)), c.want) << c.json;
    EXPECT_EQ(SetupGate::configuredTarget(QByteArray(c.json)),
              c.want.isEmpty() ? std::nullopt : std::optional(c.want.first()))
        << c.json;
  }
}

}  // namespace
}  // namespace skeldrin::app::setupgate_test
