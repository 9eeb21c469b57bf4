/*
 * Checks the public-repository rules through whole configurations: pools are built in memory,
 * validated, and the joined failure text or the rewritten pool is compared. The table covers
 * rejections with their exact wording, and the tests after it cover what accepted entries turn
 * into. The old allowPublicRepos flag is followed through validation and through a load, save and
 * load again. The lookups are tried last, on a validated configuration, because they read lists
 * that validation prepares.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/test_fixtures.h"

namespace skeldrin::config {
namespace {

using testing::failures;
using testing::makePool;
using testing::validConfig;

using testing::kOrgNote;
// The part of the mixing message that does not depend on the pool. It starts at the colon, so a
// case only spells out the two lists before it.
const std::string kSplit =
    ": a runner slot must never serve both, so split them into two pools, one whose "
    "publicTargets lists all of its targets";

// The public and risky lists are stored as written, with no parsing or trimming, so a case can
// hand in bad entries.
Pool publicPool(std::vector<std::string> targets, std::vector<std::string> pub,
                std::vector<std::string> risky = {}) {
  Pool p = makePool(std::move(targets), 2);
  p.PublicTargets = std::move(pub);
  p.AllowRiskyTriggers = std::move(risky);
  return p;
}

fleet::Target repo(std::string owner, std::string name) {
  return {fleet::TargetKind::Repo, std::move(owner), std::move(name)};
}

TEST(PublicRules, Table) {
  struct Case {
    std::string name;
    Pool pool;
    std::string want;
  };
  Pool publicLabel = publicPool({"a/x"}, {"a/x"});
  // Two of the four labels are the reserved word once trimmed and lower-cased. "publicity" shows
  // that a mere prefix is not enough.
  publicLabel.Labels = std::vector<std::string>{"fast", " Public ", "publicity", "PUBLIC"};
  // An empty want means the pool passes. Several failures are joined by line breaks in the order
  // the rules run, so moving a check changes the wanted text. The mixing message prints the public
  // list with its rejected entries too, hence "a/x, b/z".
  const std::vector<Case> cases = {
      {"public and private mixed", publicPool({"a/x", "a/y"}, {"a/x"}),
       "pools[0] mixes public targets (a/x) with private targets (a/y)" + kSplit},
      {"every target public, case ignored", publicPool({"a/x", "a/y"}, {"A/X", "a/y"}), ""},
      {"public organisation entry", publicPool({"a/x"}, {"org:acme"}),
       "pools[0]: publicTargets entry org:acme: " + kOrgNote},
      {"public pool holding an organisation", publicPool({"a/x", "org:acme"}, {"a/x"}),
       "pools[0] is a public pool and cannot hold org target org:acme: " + kOrgNote + "\n" +
           "pools[0] mixes public targets (a/x) with private targets (org:acme)" + kSplit},
      {"entry that is not a target of the pool", publicPool({"a/x"}, {"a/x", "b/z"}),
       "pools[0]: publicTargets entry b/z is not one of the pool's targets"},
      {"entry listed twice: the second is reported", publicPool({"a/x"}, {"a/x", "A/x"}),
       "pools[0]: publicTargets entry A/x is listed twice"},
      {"entry that does not parse", publicPool({"a/x"}, {"a/x", "nope"}),
       "pools[0]: publicTargets: invalid repo target \"nope\": want <owner>/<repo> or "
       "org:<name>"},
      {"mixing lists the entries as written", publicPool({"a/x", "a/y"}, {"a/x", "b/z"}),
       "pools[0]: publicTargets entry b/z is not one of the pool's targets\n"
       "pools[0] mixes public targets (a/x, b/z) with private targets (a/y)" +
           kSplit},
      {"risky entry not covered", publicPool({"a/x"}, {}, {"a/x"}),
       "pools[0]: allowRiskyTriggers entry a/x is not covered by the pool's publicTargets"},
      {"risky organisation entry", publicPool({"a/x"}, {"a/x"}, {"org:acme"}),
       "pools[0]: allowRiskyTriggers entry \"org:acme\" must be owner/repo"},
      {"risky entry without a slash", publicPool({"a/x"}, {"a/x"}, {"ax"}),
       "pools[0]: allowRiskyTriggers entry \"ax\" must be owner/repo"},
      {"risky entry covered, case ignored", publicPool({"a/x"}, {"a/x"}, {" A/X "}), ""},
      {"reserved label", publicLabel,
       "pools[0]: label \" Public \" is reserved: Skeldrin adds it to runners of public targets "
       "only\n"
       "pools[0]: label \"PUBLIC\" is reserved: Skeldrin adds it to runners of public targets "
       "only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool under test is the only one in its configuration, which is why each message says
    // pools[0].
    EXPECT_EQ(failures(validConfig({c.pool})), c.want);
  }
}

TEST(PublicRules, AcceptedEntriesAreNormalised) {
  Config c = validConfig(
      {publicPool({"Acme/Web", "acme/api"}, {" acme/WEB ", "acme/api "}, {"ACME/web "})});
  ASSERT_EQ(failures(c), "");
  // The checks below read the lists as validation leaves them, so c itself has to be validated.
  ASSERT_TRUE(c.Validate());
  const Pool& p = c.Pools[0];
  // Spaces go, but the spelling is that of the entry and not of the target: " acme/WEB " becomes
  // acme/WEB although the target is Acme/Web.
  EXPECT_EQ(p.PublicTargets, (std::vector<std::string>{"acme/WEB", "acme/api"}));
  EXPECT_EQ(p.AllowRiskyTriggers, (std::vector<std::string>{"ACME/web"}));
  EXPECT_EQ(p.ParsedPublic, (std::vector<fleet::Target>{repo("acme", "WEB"), repo("acme", "api")}));
  EXPECT_EQ(p.Trust(), "public");
}

TEST(PublicRules, LegacyFlagMakesRepositoriesPublic) {
  Config c = validConfig({makePool({"a/x", "org:acme"})});
  c.AllowPublicRepos = true;
  // The flag makes a/x public, and the organisation in the same pool cannot follow, so one pool
  // gives two failures.
  EXPECT_EQ(failures(c),
            "pools[0] is a public pool and cannot hold org target org:acme: " + kOrgNote + "\n" +
                "pools[0] mixes public targets (a/x) with private targets (org:acme)" + kSplit);

  Config ok = validConfig({makePool({"a/x", "A/y"}), makePool({"org:acme"})});
  // Matches the target A/y without regard to case, so the flag adds only a/x, behind this entry.
  ok.Pools[0].PublicTargets = {"a/y"};
  ok.AllowPublicRepos = true;
  ASSERT_TRUE(ok.Validate());
  // The flag is off once it has been turned into entries in the pools.
  EXPECT_FALSE(ok.AllowPublicRepos);
  EXPECT_EQ(ok.Pools[0].PublicTargets, (std::vector<std::string>{"a/y", "a/x"}));
  // An organisation target gains no public entry, so this pool stays private even under the flag.
  EXPECT_TRUE(ok.Pools[1].PublicTargets.empty());
  EXPECT_EQ(ok.Pools[1].Trust(), "private");
}

class PublicFile : public testing::TempHome {};

// The raw text is searched as well as the model, because equal models alone would not show which
// keys were written.
TEST_F(PublicFile, LegacyFlagIsSpeltOutWhenSaved) {
  auto path = writeFile("config.json", R"({"namePrefix": "ci", "allowPublicRepos": true,
    "pools": [{"targets": ["a/x", "a/y"], "size": 2}]})");
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_FALSE(cfg->AllowPublicRepos);
  EXPECT_TRUE(cfg->PublicOptedIn(repo("a", "y")));
  ASSERT_TRUE(config::Save(path, *cfg));
  std::string text = readFile(path);
  EXPECT_EQ(text.find("allowPublicRepos"), std::string::npos) << text;
  EXPECT_NE(text.find("\"publicTargets\": [\n        \"a/x\",\n        \"a/y\"\n      ]"),
            std::string::npos)
      << text;
  auto again = config::Load(path);
  ASSERT_TRUE(again) << again.error();
  // The file without the flag must mean the same as the one with it.
  EXPECT_EQ(*again, *cfg);
}

TEST(PublicLookups, IgnoreCase) {
  Pool pub = publicPool({"a/x"}, {"a/x"}, {"a/x"});
  pub.Labels = std::vector<std::string>{"mac", "fast"};
  Pool priv = makePool({"b/y", "org:Team"});
  priv.Labels = std::vector<std::string>{"slow"};
  Config c = validConfig({pub, priv});
  ASSERT_TRUE(c.Validate());

  EXPECT_TRUE(c.PublicOptedIn(repo("A", "X")));
  EXPECT_FALSE(c.PublicOptedIn(repo("b", "y")));
  EXPECT_TRUE(c.RiskyTriggersAllowed("A/x"));
  EXPECT_FALSE(c.RiskyTriggersAllowed("b/y"));

  auto labels = c.LabelsFor(repo("A", "X"));
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.end()),
            (std::vector<std::string>{"mac", "fast"}));
  // An organisation target has an empty name. It is found as org:team against the configured
  // org:Team.
  labels = c.LabelsFor({fleet::TargetKind::Org, "team", ""});
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.end()),
            std::vector<std::string>{"slow"});
  // A target of no pool gives an empty list, not the labels of some other pool.
  EXPECT_TRUE(c.LabelsFor(repo("z", "z")).empty());
  // The pool's own list, not a copy.
  EXPECT_EQ(c.LabelsFor(repo("a", "x")).data(), c.Pools[0].Labels.data());
}

}  // namespace
}  // namespace skeldrin::config
