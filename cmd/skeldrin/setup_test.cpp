// setup's flag handling and its pure steps: targets, labels, public flags, pools, slot count and
// the token line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/skeldrin/setup.h"
#include "cmd/skeldrin/testutil.h"

namespace skeldrin::cmd {
namespace {

using ::testing::ElementsAre;
using testing::FakeProbe;
using ::testing::IsEmpty;
using testing::kHost;
using testing::RunMain;
using testing::TempHome;

// Checks setup at two depths: whole runs through RunMain for refusals and the help text, and
// direct calls of parseSetupArgs, normalizePublic, setupPools, planSize and readTokenLine on
// values built here. The tables of named cases mostly compare complete texts, so a change of
// wording in setup has to be made here too. hostProbe is shared by the whole process, so the
// refusal runs swap in a FakeProbe around each case, while planSize takes its probe as an
// argument. Where arguments are parsed, a TempHome comes first, because the default config path is
// taken from it.
constexpr std::string_view kOrgNote =
    "Public repositories are supported per repository (owner/repo). Organization-wide runners "
    "can't be limited to public repos yet.";

// Keeps the process-wide probe pointed at a fake for one test.
class ProbeSwap {
 public:
  // The initializer saves the old pointer before the body overwrites it. The probe is borrowed, so
  // it has to be declared before the swap and thus destroyed after it.
  explicit ProbeSwap(capacity::Probe* p) : old_(hostProbe) { hostProbe = p; }
  // Runs on an early return from a failed ASSERT as well, so hostProbe is not left pointing at a
  // probe that has gone out of scope.
  ~ProbeSwap() { hostProbe = old_; }

 private:
  capacity::Probe* old_;
};

// Gives 22 arguments naming acme/r0 to acme/r10, one target above the limit of ten. The names must
// differ, since duplicates are dropped before the count.
std::vector<std::string> elevenTargets() {
  std::vector<std::string> args;
  for (int i = 0; i < 11; ++i) {
    args.push_back("--target");
    args.push_back("acme/r" + std::to_string(i));
  }
  return args;
}

// One refused command line; args leaves out the leading "setup", which the test puts in front.
struct UsageCase {
  std::string name;
  Args args;
  std::string want;  // the error text after "usage error: setup: "
};

// Each case goes through the whole command, so the exit code, both output streams, the probe and
// the config file can be checked together.
TEST(SetupFlags, RefusalsAreUsageErrorsBeforeAnythingIsMeasuredOrWritten) {
  // Some rows hold two faults, or a fault and no target, to pin which is told. "--size=-3" alone
  // must complain of the size, not of the missing target. Where faults are gathered, the count
  // covers just the bad ones: "x", "org:" and "a/b" give 2 invalid targets. Refusals repeat the
  // user's spelling, so "A/X" is not turned into the target's "a/x". "--config --force" must be
  // refused rather than take "--force" as a path.
  const std::vector<UsageCase> cases = {
      {"no target", {}, "--target is required"},
      {"only blank pieces", {"--targets", " , ,"}, "--target is required"},
      {"eleven targets", elevenTargets(), "11 targets given; at most 10 are supported"},
      {"two unparsable targets",
       {"--target", "x", "--target", "org:", "--target", "a/b"},
       "2 invalid target(s):\n"
       "  invalid repo target \"x\": want <owner>/<repo> or org:<name>\n"
       "  invalid org target \"org:\": want org:<name>"},
      {"negative size", {"--target", "a/b", "--size", "-1"}, "--size must be >= 1"},
      {"size checked before targets", {"--size=-3"}, "--size must be >= 1"},
      {"both token flags",
       {"--target", "a/b", "--token-from-gh", "--token-stdin"},
       "--token-from-gh and --token-stdin are mutually exclusive"},
      {"token flags checked before targets",
       {"--token-from-gh", "--token-stdin"},
       "--token-from-gh and --token-stdin are mutually exclusive"},
      {"size that is no number",
       {"--target", "a/b", "--size", "many"},
       "invalid value \"many\" for flag -size: parse error"},
      {"unknown flag",
       {"--target", "a/b", "--slots", "2"},
       "flag provided but not defined: -slots"},
      {"leftover argument", {"--target", "a/b", "extra"}, "unexpected arguments [extra]"},
      {"public org and a stranger",
       {"--target", "a/x", "--target", "org:acme", "--allow-public", "org:acme", "--allow-public",
        "b/z"},
       "--allow-public org:acme: " + std::string(kOrgNote) +
           "\n  --allow-public b/z is not one of the --target values"},
      {"public text that does not parse",
       {"--target", "a/x", "--allow-public", "x"},
       "--allow-public: invalid repo target \"x\": want <owner>/<repo> or org:<name>"},
      {"risky without public",
       {"--target", "a/x", "--allow-risky-triggers", "A/X"},
       "--allow-risky-triggers A/X needs --allow-public A/X"},
      {"config flag without its value",
       {"--target", "a/b", "--config", "--force"},
       "flag needs an argument: -config (got the flag \"--force\")"},
      {"label with a line break inside",
       {"--target", "a/b", "--labels", "mac,gpu\nx"},
       "label \"gpu\\nx\" holds a comma or a control character"},
      {"label longer than GitHub's",
       {"--target", "a/b", "--labels", std::string(257, 'l')},
       "label \"" + std::string(257, 'l') + "\" is 257 characters; at most 256 are allowed"},
      {"listen with a trailing line break",
       {"--target", "a/b", "--listen", "127.0.0.1:8825\n"},
       "listen \"127.0.0.1:8825\\n\" is not host:port: the port is not a number from 0 to "
       "65535"},
      {"listen without a port",
       {"--target", "a/b", "--listen", "localhost"},
       "listen \"localhost\" is not host:port: missing port in address"},
      {"owner longer than GitHub's",
       {"--target", std::string(300, 'o') + "/web"},
       "1 invalid target(s):\n  invalid repo target \"" + std::string(300, 'o') +
           "/web\": an owner has at most 39 characters"},
      {"organisation with an underscore",
       {"--target", "org:alice_acme"},
       "1 invalid target(s):\n  invalid org target \"org:alice_acme\": an organisation name may "
       "hold only ASCII letters, digits and single hyphens between them"},
      {"risky org and risky text",
       {"--target", "a/x", "--allow-public", "a/x", "--allow-risky-triggers", "org:acme",
        "--allow-risky-triggers", "nope"},
       "--allow-risky-triggers \"org:acme\" must be owner/repo\n"
       "  --allow-risky-triggers \"nope\" must be owner/repo"},
  };
  for (const auto& c : cases) {
    // The cases share the same assertion lines, so the name is what tells a failure's row apart.
    SCOPED_TRACE(c.name);
    // A new home per case, so the check for a config file at the end can't be answered by what an
    // earlier case left behind.
    TempHome home;
    FakeProbe probe(kHost);
    // Must stand after probe and before RunMain: the command reaches its probe through the global
    // pointer, not through an argument.
    ProbeSwap swap(&probe);
    Args args{"setup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = RunMain(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    // Compared as the end of stderr, including the final line feed, so text printed ahead of the
    // error is allowed but nothing may follow it.
    const std::string last = "skeldrin: usage error: setup: " + c.want + "\n";
    // Has to be an ASSERT: if stderr were shorter than the wanted text, the unsigned subtraction
    // below would wrap and substr would throw std::out_of_range.
    ASSERT_GE(o.err.size(), last.size()) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - last.size()), last) << o.err;
    // The fake notes each path it is asked about, so an empty list shows that the refusal came
    // before the machine was measured.
    EXPECT_THAT(probe.asked, IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(home.ConfigPath()));
  }
}

// Asking for help is a success, yet its text goes to stderr and stdout stays empty.
TEST(SetupFlags, HelpRequestListsTheFlagsAndSucceeds) {
  TempHome home;
  auto o = RunMain({"setup", "-h"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, ::testing::HasSubstr("--allow-risky-triggers"));
  EXPECT_THAT(o.err, ::testing::HasSubstr("keep the dashboard on this computer (config "
                                          "\"lanDashboard\": false)"));
  EXPECT_THAT(o.err, ::testing::HasSubstr("change what the given flags name and keep the rest"));
  EXPECT_THAT(o.err, ::testing::HasSubstr("=false turns it off"));
  // "skeldrin:" is how the refusals above begin their error line; its absence shows that help is
  // not also reported as an error.
  EXPECT_THAT(o.err, ::testing::Not(::testing::HasSubstr("skeldrin:")));
}

// Here args go straight to parseSetupArgs, which takes them without the leading "setup".
struct TargetsCase {
  std::string name;
  Args args;
  std::vector<std::string> want;
};

TEST(SetupFlags, TargetsAreTrimmedDeduplicatedAndKeptInCommandLineOrder) {
  // Duplicates are matched without regard to case, and the first spelling stays. In "c/d,,A/B",
  // then "a/b", then "org:x", the blank piece and "a/b" drop out, leaving c/d, A/B, org:x. The
  // last row names eleven targets, but A/9 repeats a/9, so ten remain and the limit holds. In
  // "--labels=--target" the second word is a label, so it must not open a target.
  const std::vector<TargetsCase> cases = {
      {"duplicate across flags", {"--target", "a/b", "--targets", "a/b, c/d"}, {"a/b", "c/d"}},
      {"first spelling wins", {"--target", "Acme/Repo", "--target", "acme/repo"}, {"Acme/Repo"}},
      {"flags interleave in order",
       {"--targets", "c/d,,A/B", "--target", "a/b", "--targets=org:x"},
       {"c/d", "A/B", "org:x"}},
      {"single dash and equals", {"-target= org:Acme ", "-targets", "x/y"}, {"org:Acme", "x/y"}},
      {"switches between values",
       {"--force", "--target", "a/b", "--overcommit", "--labels=--target", "--target", "c/d"},
       {"a/b", "c/d"}},
      {"ten is the most",
       Args{"--targets", "a/0,a/1,a/2,a/3,a/4,a/5,a/6,a/7,a/8,a/9,A/9"},
       {"a/0", "a/1", "a/2", "a/3", "a/4", "a/5", "a/6", "a/7", "a/8", "a/9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::ostringstream err;
    auto o = parseSetupArgs(c.args, err);
    // Stops before o-> is used, since a failed result holds no options to read.
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->Targets, c.want);
  }
}

TEST(SetupFlags, DefaultsAndValues) {
  TempHome home;
  std::ostringstream err;
  auto d = parseSetupArgs({"--target", "a/b"}, err);
  ASSERT_TRUE(d) << d.error();
  // Zero stands for "no size given"; planSize then takes as many slots as the machine supports.
  EXPECT_EQ(d->Size, 0);
  EXPECT_EQ(d->Listen, "0.0.0.0:8825");
  EXPECT_EQ(d->ConfigPath, home.ConfigPath().string());
  EXPECT_THAT(d->Labels, IsEmpty());
  EXPECT_FALSE(d->TokenFromGH || d->TokenStdin || d->Force || d->Overcommit || d->LocalOnly ||
               d->AllowPublic);

  // The usage text pairs --overcommit with --size and --listen with --localhost-only, but neither
  // pairing is enforced: --overcommit alone only records the setting, and --localhost-only wins
  // over the listen host when the config is loaded.
  auto o = parseSetupArgs(
      {"--target", "a/b", "--size", "0x10", "--labels", " gpu, ,arm ", "--listen", "0.0.0.0:9000",
       "--localhost-only", "--overcommit", "--config", "/tmp/x.json", "--token-stdin", "--force"},
      err);
  ASSERT_TRUE(o) << o.error();
  // The size may carry a base prefix: 0x10 is read as hexadecimal, 16.
  EXPECT_EQ(o->Size, 16);
  // " gpu, ,arm " is split at the commas, each piece is trimmed, and the blank middle one is
  // dropped.
  EXPECT_THAT(o->Labels, ElementsAre("gpu", "arm"));
  EXPECT_EQ(o->Listen, "0.0.0.0:9000");
  EXPECT_EQ(o->ConfigPath, "/tmp/x.json");
  EXPECT_TRUE(o->LocalOnly && o->Overcommit && o->TokenStdin && o->Force);

  // Above 32 passes here: the configuration's validation refuses it later.
  auto big = parseSetupArgs({"--target", "a/b", "--size", "33", "--overcommit"}, err);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->Size, 33);
  // One stream served all three parses, so this shows that none of them printed anything.
  EXPECT_EQ(err.str(), "");
}

struct PublicCase {
  std::string name;
  std::vector<std::string> targets;
  std::vector<std::string> pub;
  std::vector<std::string> risky;
  // The deprecated switch that makes repository targets public without naming them; off unless a
  // row sets it.
  bool allowAll = false;
  std::vector<std::string> wantPublic;
  std::vector<std::string> wantRisky;
};

TEST(SetupPublic, NormalisedToTheTargetsAsWritten) {
  // Public names come back in the target's spelling and once each: "acme/web" and " ACME/WEB "
  // both become "Acme/Web". Risky names are checked against the public ones but returned as typed,
  // repeats included, so "A/X", "a/x" stays two entries. The deprecated switch passes over
  // "org:acme", as an organization can't be made public.
  const std::vector<PublicCase> cases = {
      {"case ignored, spelling of the target kept",
       {"a/x", "a/y"},
       {"A/X"},
       {},
       false,
       {"a/x"},
       {}},
      {"given twice counts once",
       {"Acme/Web"},
       {"acme/web", " ACME/WEB "},
       {},
       false,
       {"Acme/Web"},
       {}},
      {"deprecated switch: every repository target",
       {"a/x", "org:acme", "b/y"},
       {},
       {},
       true,
       {"a/x", "b/y"},
       {}},
      {"deprecated switch covers risky", {"a/x"}, {}, {"a/x"}, true, {"a/x"}, {"a/x"}},
      {"risky keeps its own spelling and repeats",
       {"a/x"},
       {"a/x"},
       {"A/X", "a/x"},
       false,
       {"a/x"},
       {"A/X", "a/x"}},
      {"nothing public", {"a/x"}, {}, {}, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = normalizePublic(c.targets, c.pub, c.risky, c.allowAll);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->Public, c.wantPublic);
    EXPECT_EQ(ok->Risky, c.wantRisky);
  }
}

struct PoolsCase {
  std::string name;
  std::vector<std::string> targets;
  std::vector<std::string> pub;
  // The total to be shared out, not the size of each pool.
  int64_t size;
  // Per pool: targets, size, public targets.
  struct Want {
    std::vector<std::string> targets;
    int64_t size;
    std::vector<std::string> pub;
  };
  // In the order setup makes them: with two pools, the private one is first.
  std::vector<Want> want;
  std::string printed;
};

TEST(SetupPublic, PoolsKeepPublicAndPrivateTargetsApart) {
  const std::string note1 =
      "Public targets a/x: their runners also carry the label \"public\", so their workflows must "
      "use runs-on: [self-hosted, mac, public].\n";
  // The public share follows the number of public targets, rounded half up, with at least one slot
  // for each pool. Five slots with one public target of three: 5 * 1 / 3 = 1.67, so 2 public and 3
  // private. Two slots with three public of four: 1.5 would round to 2, but one must stay private,
  // so 1 and 1. One slot for two pools becomes 1 and 1, and the note tells that the total grew to
  // 2.
  const std::vector<PoolsCase> cases = {
      {"all private", {"a/x", "org:o"}, {}, 4, {{{"a/x", "org:o"}, 4, {}}}, ""},
      {"all public", {"a/x"}, {"a/x"}, 3, {{{"a/x"}, 3, {"a/x"}}}, note1},
      {"half and half",
       {"a/x", "a/y"},
       {"a/x"},
       4,
       {{{"a/y"}, 2, {}}, {{"a/x"}, 2, {"a/x"}}},
       note1 + "Public and private targets never share runner slots: 2 slot(s) for public a/x, 2 "
               "for private a/y (two pools; edit the config to change the split).\n"},
      {"share rounded half up",
       {"a/y", "a/x", "org:o"},
       {"a/x"},
       5,
       {{{"a/y", "org:o"}, 3, {}}, {{"a/x"}, 2, {"a/x"}}},
       note1 + "Public and private targets never share runner slots: 2 slot(s) for public a/x, 3 "
               "for private a/y, org:o (two pools; edit the config to change the split).\n"},
      {"one slot for two pools",
       {"a/x", "a/y"},
       {"a/x"},
       1,
       {{{"a/y"}, 1, {}}, {{"a/x"}, 1, {"a/x"}}},
       note1 + "Public and private targets never share runner slots: 1 slot(s) for public a/x, 1 "
               "for private a/y (two pools; edit the config to change the split).\n"
               "Note: --size 1 is below one slot per pool; using 2 slots in total.\n"},
      {"public share never takes every slot",
       {"a/x", "b/x", "c/x", "a/y"},
       {"a/x", "b/x", "c/x"},
       2,
       {{{"a/y"}, 1, {}}, {{"a/x", "b/x", "c/x"}, 1, {"a/x", "b/x", "c/x"}}},
       "Public targets a/x, b/x, c/x: their runners also carry the label \"public\", so their "
       "workflows must use runs-on: [self-hosted, mac, public].\n"
       "Public and private targets never share runner slots: 1 slot(s) for public a/x, b/x, c/x, "
       "1 for private a/y (two pools; edit the config to change the split).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const poolRequest r{.Targets = c.targets, .Public = c.pub, .Labels = {"mac"}, .Size = c.size};
    std::ostringstream out;
    auto pools = setupPools(r, out);
    EXPECT_EQ(out.str(), c.printed);
    // Stops on a wrong count, because the loop below indexes c.want by the positions of pools.
    ASSERT_EQ(pools.size(), c.want.size());
    for (size_t i = 0; i < pools.size(); ++i) {
      EXPECT_EQ(pools[i].Targets, c.want[i].targets) << i;
      EXPECT_EQ(pools[i].Size, c.want[i].size) << i;
      EXPECT_EQ(pools[i].PublicTargets, c.want[i].pub) << i;
      // Holds for public pools too: the "public" label promised in the printed note is not among
      // the labels setup puts in the pool.
      EXPECT_THAT(pools[i].Labels, ElementsAre("mac")) << i;
    }
  }
}

TEST(SetupPublic, RiskyOptInsGoToThePublicPoolOnly) {
  // Size 2 over one public and one private target gives each pool one slot, so both pools exist to
  // be compared.
  const poolRequest r{.Targets = {"a/x", "a/y"}, .Public = {"a/x"}, .Risky = {"a/x"}, .Size = 2};
  std::ostringstream out;
  auto pools = setupPools(r, out);
  ASSERT_EQ(pools.size(), 2u);
  // pools[0] is the private pool; an opt-in showing up here would have gone to the wrong targets.
  EXPECT_THAT(pools[0].AllowRiskyTriggers, IsEmpty());
  EXPECT_THAT(pools[1].AllowRiskyTriggers, ElementsAre("a/x"));
  // No labels given: left unset, so loading fills in the default.
  EXPECT_TRUE(pools[0].Labels.IsNull());
  EXPECT_TRUE(pools[1].Labels.IsNull());
}

struct PlanCase {
  std::string name;
  capacity::Host host;
  int64_t size;
  bool overcommit;
  // Read for successful rows only; where err is set, its value is not compared.
  int64_t wantSize;
  std::string printed;  // after the capacity line
  std::string err;      // empty: success
};

TEST(SetupPlan, SlotCountAgainstWhatTheMachineSupports) {
  const std::string line =
      "This computer supports 3 sessions (limited by memory): 16 GB RAM, 8 performance cores, 100 "
      "GB "
      "free disk.\n";
  // Memory is given in binary units and disk in decimal ones, and the expected text prints both as
  // "GB".
  const capacity::Host small{"pc", 8 * capacity::GiB, 4, 8, 30 * capacity::GB, 0};
  // The cap of 32 slots per pool is judged before the machine's limit. So 33 without overcommit
  // gets the cap's message, not the advice to pass --overcommit, which could not help.
  const std::vector<PlanCase> cases = {
      {"no size: the maximum", kHost, 0, false, 3, "Using 3 slot(s); pass --size to change.\n", ""},
      {"below the maximum", kHost, 2, false, 2, "", ""},
      {"the maximum", kHost, 3, false, 3, "", ""},
      {"above with overcommit", kHost, 4, true, 4,
       "Overcommitting: running 4 slots on a computer that supports 3.\n", ""},
      {"above without overcommit", kHost, 4, false, 4, "",
       "--size 4 is more than this computer supports (3 sessions, limited by memory); use --size 3 "
       "or "
       "less, or pass --overcommit to run 4 anyway"},
      {"overcommit without size", kHost, 0, true, 3, "Using 3 slot(s); pass --size to change.\n",
       ""},
      {"past the cap with overcommit", kHost, 40, true, 40, "",
       "--size 40 is more than one pool holds, with --overcommit too (at most 32 slots); use "
       "--size 32 or less"},
      {"past the cap without overcommit", kHost, 33, false, 33, "",
       "--size 33 is more than one pool holds, with --overcommit too (at most 32 slots); use "
       "--size 32 or less"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbe probe(c.host);
    const setupChoice choice{.Pools = {.Size = c.size}, .Overcommit = c.overcommit};
    std::ostringstream out;
    // The 0 is the number of seats in pools that setup leaves alone; here there are none.
    auto ok = planSize(choice, 0, probe, "/data/here", out);
    // Checked before the result, so it holds for refusals as well: the user sees what the machine
    // supports even when the size is turned down.
    EXPECT_EQ(out.str(), line + c.printed);
    if (c.err.empty()) {
      ASSERT_TRUE(ok) << ok.error();
      EXPECT_EQ(*ok, c.wantSize);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Text(), c.err);
      // Too large a size is well-formed input that does not suit the limits, so it must not be
      // marked as a usage error the way bad flags are.
      EXPECT_FALSE(base::Is(ok.error(), errUsage));
    }
    // Exactly one measurement, made for the data directory passed in, whether or not the size is
    // accepted.
    EXPECT_THAT(probe.asked, ElementsAre(std::filesystem::path("/data/here")));
  }

  // The seats of the pools setup leaves as they are count against the machine.
  {
    FakeProbe probe(kHost);
    std::ostringstream out;
    auto rest = planSize(setupChoice{}, 1, probe, "/d", out);
    ASSERT_TRUE(rest) << rest.error();
    // The machine supports 3 and one seat is taken, so with no size given 3 - 1 = 2 are left.
    EXPECT_EQ(*rest, 2);
    auto over = planSize(setupChoice{.Pools = {.Size = 2}}, 2, probe, "/d", out);
    ASSERT_FALSE(over);
    // Two seats kept and two asked for make 4, and the message names that sum, not the 2 passed as
    // the size.
    EXPECT_THAT(over.error().Text(), ::testing::StartsWith("--size 4 is more than this computer"));
  }

  // Warnings follow the capacity line, before the slot count.
  FakeProbe probe(small);
  const setupChoice none{};
  std::ostringstream out;
  ASSERT_TRUE(planSize(none, 0, probe, "/d", out));
  // Of 30 GB, 20 are kept free, and the remaining 10 are less than the 15 one session takes. The
  // plan still gives 1 slot, with a warning, rather than none.
  EXPECT_EQ(
      out.str(),
      "This computer supports 1 sessions (limited by disk): 8 GB RAM, 8 performance cores, 30 GB "
      "free disk.\n"
      "Warning: only 30 GB free disk (20 GB kept free, 15 GB per session); jobs may fail\n"
      "Using 1 slot(s); pass --size to change.\n");

  FakeProbe broken(kHost);
  broken.fail = true;
  std::ostringstream said;
  auto bad = planSize(none, 0, broken, "/d", said);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "setup: detect host resources: no /proc");
  // The capacity line needs the measurement, so a failed probe must leave the output empty.
  EXPECT_EQ(said.str(), "");
}

struct TokenLineCase {
  std::string name;
  std::string input;
  std::string want;  // the token, or the error text
  bool ok;
};

TEST(SetupToken, ReadTokenLine) {
  // The longest line accepted, 65535 bytes. readTokenLine stops collecting at maxTokenLine bytes,
  // so this line still leaves room to meet its line feed, while one more letter fills the buffer
  // and is refused as too long.
  const std::string longest(maxTokenLine - 1, 'a');
  // The same text for white space, invisible characters and a second line: checkedTokenLine joins
  // the token and what follows with a line feed and runs the one-word check on the whole.
  const std::string oneWord =
      "read token from stdin: the token has white space or a control character inside it; a "
      "GitHub token is one word";
  // A line ends at a line feed alone, so a carriage return is trimmed at the edges but refused
  // inside. "No input" is kept for a stream without a single byte; "\n  " first passes a blank
  // line, then ends on another, and is an "empty token". A long second line gets the one-word
  // error, since the length limit's message belongs to the line being read as the token.
  const std::vector<TokenLineCase> cases = {
      {"plain", "ghp_abc\n", "ghp_abc", true},
      {"no final line feed", "ghp_abc", "ghp_abc", true},
      {"carriage return and blanks", "  ghp_abc \t\r\n", "ghp_abc", true},
      {"blank lines after the token", "ghp_abc\r\n\n \t\n", "ghp_abc", true},
      {"a second line", "one\ntwo\n", oneWord, false},
      {"a second line after a carriage return", "tok\r\nX: y", oneWord, false},
      {"a carriage return inside", "tok\rX-Injected: yes\n", oneWord, false},
      {"white space inside", "gh p_abc\n", oneWord, false},
      {"a control character inside",
       "ghp\x01"
       "abc\n",
       oneWord, false},
      {"a non-breaking space inside", "ghp\u00a0abc\n", oneWord, false},
      {"a second line past the size of a line", "tok\n" + longest + "a", oneWord, false},
      {"longest line that fits", longest + "\n", longest, true},
      {"longest line without line feed", longest, longest, true},
      {"empty input", "", "read token from stdin: no input", false},
      {"blank line", "\n", "read token from stdin: empty token", false},
      // A paste may begin with a line break.
      {"blank line before a token", " \r\nghp_abc\n", "ghp_abc", true},
      {"line breaks before a token", "\n\n\nghp_abc", "ghp_abc", true},
      {"blank lines only", "\n \n\t\r\n", "read token from stdin: empty token", false},
      {"blank lines and blanks", "\n  ", "read token from stdin: empty token", false},
      {"a second line after blank lines", "\nghp_abc\nmore\n", oneWord, false},
      // Characters that show as nothing.
      {"a zero-width space inside", "ghp\u200babc\n", oneWord, false},
      {"a byte order mark before", "\ufeffghp_abc\n", oneWord, false},
      {"a right-to-left override inside", "ghp\u202eabc\n", oneWord, false},
      {"a word joiner inside", "ghp\u2060abc\n", oneWord, false},
      {"a Hangul filler inside", "ghp\u3164abc\n", oneWord, false},
      {"a Hangul choseong filler inside", "ghp\u115fabc\n", oneWord, false},
      {"line too long", longest + "a\n", "read token from stdin: line longer than 65535 bytes",
       false},
      {"too long without line feed", longest + "a",
       "read token from stdin: line longer than 65535 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    // Without the second argument the rest of the stream is read too and must be blank, as for
    // piped input.
    auto got = readTokenLine(in);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }

  // From a terminal, what follows the token's line stays in the stream.
  for (const std::string input : {"tok\nrest of input", "\n \ntok\nrest of input"}) {
    SCOPED_TRACE(base::Quote(input));
    std::istringstream in(input);
    // With true, the check returns before it reads past the token's line; obtainToken asks for
    // this when standard input is a terminal, where waiting for the end of input would hang the
    // prompt.
    auto got = readTokenLine(in, true);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "tok");
    std::string rest;
    std::getline(in, rest);
    // The token's own line feed has been consumed and nothing beyond it, so the next read starts
    // exactly at the following line.
    EXPECT_EQ(rest, "rest of input");
  }
}

}  // namespace
}  // namespace skeldrin::cmd
