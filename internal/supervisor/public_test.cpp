#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Kind = fleet::EventKind;
using State = fleet::SlotState;
using publicguard::Check;

config::Pool publicPool(int64_t size) {
  config::Pool p = makePool({"a/pub"}, size);
  p.PublicTargets = {"a/pub"};
  return p;
}

std::vector<std::pair<Kind, std::string>> kindsAndMessages(const std::vector<fleet::Event>& ev) {
  std::vector<std::pair<Kind, std::string>> out;
  for (const fleet::Event& e : ev)
    out.emplace_back(e.Kind, e.Message);
  return out;
}

class PublicTest : public SupervisorTest {
 protected:
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();

  // Every registration of a target, by the labels it asked for.
  std::vector<std::vector<std::string>> labelsFor(const std::string& target) {
    std::vector<std::vector<std::string>> out;
    for (const auto& [t, req] : gh->JITs()) {
      if (t == target) out.push_back(req.Labels);
    }
    return out;
  }
};

TEST_F(PublicTest, FirstCheckAtStartDecidesBeforeAnySlotRegisters) {
  struct Case {
    std::string name;
    Verdict verdict;
    base::Duration recheck;
    bool registers;
    std::string lastError;
  };
  const std::vector<Case> cases = {
      {"passed", passed(), 30min, true, ""},
      {"weak", refused(Check::Weak, base::Error("a/pub is public and its policy is weak")), 30min,
       false, "a/pub is public and its policy is weak"},
      {"unreadable for now",
       refused(Check::Unknown,
               apiError(503, "GET", "/repos/a/pub/actions/permissions", "unavailable"), true),
       1min, false, "github GET /repos/a/pub/actions/permissions: HTTP 503: unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    guard = std::make_shared<FakeGuard>();
    guard->Set("a/pub", c.verdict);
    std::vector<size_t> jitsAtCheck;
    guard->onCheck = [&](const base::Context&, const fleet::Target&) {
      jitsAtCheck.push_back(gh->JITs().size());
    };
    build({publicPool(1), makePool({"b/app"}, 1)});
    m->SetPublicGuard(guard);
    start();

    ASSERT_TRUE(waitFor([&] { return !publicDelays().empty(); }));
    EXPECT_EQ(publicDelays()[0], c.recheck);
    EXPECT_THAT(guard->Checked(), ElementsAre("a/pub", "b/app"));
    EXPECT_THAT(jitsAtCheck, ElementsAre(0u, 0u));

    ASSERT_TRUE(waitFor([&] { return !labelsFor("b/app").empty(); }));
    EXPECT_THAT(labelsFor("b/app")[0], ElementsAre("self-hosted", "fleet"));
    if (c.registers) {
      ASSERT_TRUE(waitFor([&] { return !labelsFor("a/pub").empty(); }));
      EXPECT_THAT(labelsFor("a/pub")[0], ElementsAre("self-hosted", "fleet", "public"));
    } else {
      // The allocation leaves the refused target out, so its slot waits for work.
      ASSERT_TRUE(waitState("mac-pub-1", State::Recycling));
      EXPECT_THAT(labelsFor("a/pub"), IsEmpty());
      EXPECT_TRUE(findEvent(Kind::Error, "refusing a/pub: " + c.lastError, ""));
    }

    fleet::TargetStatus ts = m->Status().Targets.at(0);
    EXPECT_TRUE(ts.Public);
    EXPECT_EQ(ts.PublicCheck, publicguard::ToString(c.verdict.Check));
    EXPECT_EQ(ts.LastError, c.lastError);
    EXPECT_FALSE(m->Status().Targets.at(1).Public);
    stop();  // before the guard's hook loses what it records into
  }
}

// One verdict applied to a target in each of its possible standings.
TEST_F(PublicTest, VerdictsMoveTheTargetsStanding) {
  enum class Standing { Fresh, BlockedUnverified, AllowedVerified, BlockedVerified };
  const base::Error weak("a/pub is public and its policy is weak");
  const base::Error flaky = apiError(502, "GET", "/repos/a/pub", "bad gateway");
  const base::Error denied = apiError(403, "GET", "/repos/a/pub/actions/permissions", "nope");
  const std::string refusing = "refusing a/pub: ";
  const std::string keeping =
      "re-check public repo safeguards for a/pub (keeping the last "
      "result): " +
      flaky.Text();
  const std::string passedText = "a/pub passed the public repo checks; registering runners again";
  const std::string deniedText = "GitHub denied access: " + denied.Text() +
                                 " (check token permissions; re-run `skeldrin setup` to store a "
                                 "new token)";
  struct Case {
    std::string name;
    Standing from;
    Verdict verdict;
    bool blocked;
    bool verified;
    std::string err;
    std::vector<std::pair<Kind, std::string>> events;
  };
  const std::vector<Case> cases = {
      {"fresh passes", Standing::Fresh, passed(), false, true, "", {}},
      {"fresh refused",
       Standing::Fresh,
       refused(Check::Weak, weak),
       true,
       true,
       weak.Text(),
       {{Kind::Error, refusing + weak.Text()}}},
      {"fresh unreadable",
       Standing::Fresh,
       refused(Check::None, flaky, true),
       true,
       false,
       flaky.Text(),
       {{Kind::Error, refusing + flaky.Text()}}},
      {"denied is worded for people",
       Standing::Fresh,
       refused(Check::Unknown, denied),
       true,
       true,
       deniedText,
       {{Kind::Error, refusing + deniedText}}},
      {"unverified block stays on a flaky answer",
       Standing::BlockedUnverified,
       refused(Check::None, flaky, true),
       true,
       false,
       flaky.Text(),
       {}},
      {"unverified block lifts on a pass",
       Standing::BlockedUnverified,
       passed(),
       false,
       true,
       "",
       {{Kind::Resume, passedText}}},
      {"passed target keeps serving on a flaky answer",
       Standing::AllowedVerified,
       refused(Check::None, flaky, true),
       false,
       true,
       "",
       {{Kind::Error, keeping}}},
      {"flaky answer never lifts a refusal",
       Standing::BlockedVerified,
       refused(Check::None, flaky, true),
       true,
       true,
       "refused before",
       {{Kind::Error, keeping}}},
      {"refusal lifts on a pass",
       Standing::BlockedVerified,
       passed(),
       false,
       true,
       "",
       {{Kind::Resume, passedText}}},
      {"passed target weakened",
       Standing::AllowedVerified,
       refused(Check::Weak, weak),
       true,
       true,
       weak.Text(),
       {{Kind::Error, refusing + weak.Text()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    build({publicPool(1)});
    switch (c.from) {
      case Standing::Fresh:
        break;
      case Standing::BlockedUnverified:
        Access::setTargetPublic(*m, "a/pub", true, true, "refused before");
        break;
      case Standing::AllowedVerified:
        Access::setVerified(*m, "a/pub", false);
        break;
      case Standing::BlockedVerified:
        Access::setVerified(*m, "a/pub", true);
        break;
    }
    Access::setNext(*m, "mac-pub-1", "a/pub");

    Access::applyVerdict(*m, "a/pub", c.verdict);
    publicState p = Access::pub(*m, "a/pub");
    EXPECT_EQ(p.blocked, c.blocked);
    EXPECT_EQ(p.verified, c.verified);
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(kindsAndMessages(events()), c.events);
    // A verdict set aside changes nothing; an applied refusal drops the target's assignments.
    const bool setAside = !c.events.empty() && c.events[0].second == keeping;
    EXPECT_EQ(Access::pollErrs(*m).contains("public:a/pub"), setAside);
    EXPECT_EQ(Access::nextTarget(*m, "mac-pub-1"), c.blocked && !setAside ? "" : "a/pub");
  }
}

TEST_F(PublicTest, ReCheckKeepsAPassedTargetOnFlakyAnswersAndRetiresOnARefusal) {
  guard->Set("a/pub", passed());
  build({publicPool(2)});
  m->SetPublicGuard(guard);
  start();
  auto idle = launcher->Proc(0);
  auto busy = launcher->Proc(1);
  ASSERT_TRUE(idle && busy);
  idle->Emit("Listening for Jobs");
  busy->Emit("Listening for Jobs");
  busy->Emit("Running job: build");
  ASSERT_TRUE(waitFor([&] {
    auto st = m->Status().Targets.at(0);
    return st.Idle == 1 && st.Busy == 1;
  }));
  std::string idleSlot, idleRunner;
  for (const fleet::Slot& s : m->Status().Slots) {
    if (s.PID == idle->PID()) {
      idleSlot = s.Name;
      idleRunner = s.RunnerName;
    }
  }
  ASSERT_TRUE(waitFor([&] { return publicDelays().size() == 1; }));
  EXPECT_EQ(publicDelays()[0], 30min);

  // A 502 twice: the target keeps serving, the failure is news once, the re-check comes sooner.
  const base::Error flaky = apiError(502, "GET", "/repos/a/pub", "bad gateway");
  const std::string keeping =
      "re-check public repo safeguards for a/pub (keeping the last result): " + flaky.Text();
  guard->Set("a/pub", refused(Check::None, flaky, true));
  ASSERT_TRUE(publicPass());
  ASSERT_TRUE(publicPass());
  EXPECT_THAT(publicDelays(), ElementsAre(30min, 1min, 1min));
  const auto ev = events();
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(),
                          [&](const fleet::Event& e) { return e.Message == keeping; }),
            1);
  EXPECT_TRUE(logs.Has(R"js("msg":"poll failed (repeat)","err":"re-check public repo)js"));
  fleet::TargetStatus ts = m->Status().Targets.at(0);
  EXPECT_EQ(ts.PublicCheck, "ok");
  EXPECT_EQ(ts.LastError, "");
  EXPECT_EQ(ts.Idle, 1);
  EXPECT_EQ(idle->Stops(), 0);

  // The policy is weakened: idle runners go, the busy one finishes its job.
  guard->Set("a/pub", refused(Check::Weak, base::Error("a/pub is public and its policy is weak")));
  ASSERT_TRUE(publicPass());
  EXPECT_EQ(publicDelays().back(), 30min);
  EXPECT_TRUE(findEvent(Kind::Error, "refusing a/pub: a/pub is public and its policy is weak", ""));
  ASSERT_TRUE(waitEvent(
      Kind::Killed, "retiring idle runner " + idleRunner + ": a/pub failed the public repo checks",
      idleSlot));
  ASSERT_TRUE(waitState(idleSlot, State::Recycling));
  EXPECT_EQ(idle->Stops(), 1);
  EXPECT_EQ(busy->Stops(), 0);
  EXPECT_FALSE(Access::pollErrs(*m).contains("public:a/pub"));
  ts = m->Status().Targets.at(0);
  EXPECT_EQ(ts.PublicCheck, "weak");
  EXPECT_EQ(ts.LastError, "a/pub is public and its policy is weak");

  busy->Emit("Job build completed with result: Succeeded");
  busy->Exit(0);
  ASSERT_TRUE(waitFor([&] {
    auto s = m->Status().Slots;
    return std::all_of(s.begin(), s.end(),
                       [](const fleet::Slot& x) { return x.State == State::Recycling; });
  }));
  EXPECT_EQ(launcher->Count(), 2u) << "nothing registers for a refused target";

  guard->Set("a/pub", passed());
  ASSERT_TRUE(publicPass());
  EXPECT_TRUE(findEvent(Kind::Resume,
                        "a/pub passed the public repo checks; registering runners again", ""));
  EXPECT_TRUE(launcher->Proc(2)) << "runners register again";
}

TEST_F(PublicTest, CheckRoundCutShortByShutdownAppliesNothing) {
  build({publicPool(1), makePool({"b/app"}, 1)});
  m->SetPublicGuard(guard);
  guard->Set("a/pub", refused(Check::Weak, base::Error("weak")));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  guard->onCheck = [cancel](const base::Context&, const fleet::Target&) { cancel(); };
  EXPECT_FALSE(Access::checkPublic(*m, ctx));
  EXPECT_THAT(guard->Checked(), ElementsAre("a/pub"));
  EXPECT_FALSE(Access::pub(*m, "a/pub").blocked);
  EXPECT_TRUE(events().empty());
}

TEST_F(PublicTest, RoundAsksForARetryWhenAnyRefusalMayPassByItself) {
  struct Case {
    std::string name;
    Verdict pub;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"all passed", passed(), false},
      {"refused for good", refused(Check::Risky, base::Error("risky")), false},
      {"refused for now", refused(Check::None, base::Error("timeout"), true), true},
  };
  for (const Case& c : cases) {
    reset();
    guard = std::make_shared<FakeGuard>();
    build({publicPool(1), makePool({"b/app"}, 1)});
    m->SetPublicGuard(guard);
    guard->Set("a/pub", c.pub);
    EXPECT_EQ(Access::checkPublic(*m, base::Context::Background()), c.retry) << c.name;
  }
}

TEST_F(PublicTest, WithoutAGuardNothingIsChecked) {
  build({publicPool(1)});
  EXPECT_FALSE(Access::checkPublic(*m, base::Context::Background()));
  start();
  ASSERT_TRUE(launcher->Proc(0));
  EXPECT_THAT(publicDelays(), IsEmpty());
  EXPECT_THAT(gh->JITs().at(0).second.Labels, ElementsAre("self-hosted", "fleet"));
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
