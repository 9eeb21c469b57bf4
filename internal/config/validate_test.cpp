/*
 * Pins the exact text and order of validation failures, then the values derived from a
 * configuration: slot names, capacity budget, accessors, new admin tokens and the loopback check
 * of listen addresses. Most validation cases take a valid configuration, change one thing and
 * compare the whole failure text, so an extra, missing or reordered message fails the test. The
 * failures helper works on a copy, so tests that look at what Validate fills in must call Validate
 * on their own object.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/test_fixtures.h"

namespace skeldrin::config {
namespace {

using testing::failures;
using testing::makePool;
using testing::validConfig;

// Starts with a blank because it is appended straight after the quoted value. One leading
// character plus up to 39 more makes 40 the longest prefix, which is why the cases below try 40
// and 41.
const std::string kPrefixRule = R"( must match ^[A-Za-z0-9][A-Za-z0-9_-]{0,39}$)";
// The pattern alone would let "-ci" through, so the ban on hyphens at either end is a second
// condition, spelled out in words.
const std::string kBonjourRule = R"( must match ^[a-z0-9-]{1,40}$ and not start or end with '-')";
using testing::kOrgNote;

struct Case {
  std::string name;
  // Edits a valid configuration in place, so a case states only what differs from it.
  std::function<void(Config&)> change;
  std::string want;  // every failure, one per line; empty for none
};

// Builds a new valid configuration for each case, so no change leaks into the next one. The trace
// puts the case's name into a failure report, and EXPECT lets the remaining cases run after a
// mismatch.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = validConfig();
    c.change(cfg);
    EXPECT_EQ(failures(cfg), c.want);
  }
}

// Builds a Capacity inside an expression. Fields that f doesn't touch stay as default construction
// leaves them, and an untouched Capacity passes validation and yields the default budget.
Capacity cap(std::function<void(Capacity&)> f) {
  Capacity c;
  f(c);
  return c;
}

// Limits are tried on both sides: a poll interval of 4 fails and 5 passes, 86400 passes and 86401
// fails. The prefix "mac\n" is there because in many regex dialects $ also matches just before a
// final newline. The raw string in its expected text holds a backslash and an n, so the message
// must show the newline escaped.
TEST(Validate, EachTopLevelFailureAlone) {
  // For the admin token, white space takes precedence over length: "a\tb" has only 3 characters,
  // yet the one message expected is about white space.
  runCases({
      {"valid", [](Config&) {}, ""},
      {"prefix starting with a hyphen", [](Config& c) { c.NamePrefix = "-mac"; },
       R"(namePrefix "-mac")" + kPrefixRule},
      {"prefix of 41 characters", [](Config& c) { c.NamePrefix = std::string(41, 'a'); },
       "namePrefix \"" + std::string(41, 'a') + "\"" + kPrefixRule},
      {"prefix of 40 characters", [](Config& c) { c.NamePrefix = std::string(40, 'a'); }, ""},
      {"prefix with a dot", [](Config& c) { c.NamePrefix = "mac.local"; },
       R"(namePrefix "mac.local")" + kPrefixRule},
      {"prefix with a trailing newline", [](Config& c) { c.NamePrefix = "mac\n"; },
       R"(namePrefix "mac\n")" + kPrefixRule},
      {"poll interval 4", [](Config& c) { c.PollSeconds = 4; },
       "pollIntervalSeconds 4 must be >= 5"},
      {"poll interval 5", [](Config& c) { c.PollSeconds = 5; }, ""},
      {"negative poll interval", [](Config& c) { c.PollSeconds = -1; },
       "pollIntervalSeconds -1 must be >= 5"},
      {"poll interval of a day", [](Config& c) { c.PollSeconds = 86400; }, ""},
      {"poll interval over a day", [](Config& c) { c.PollSeconds = 86401; },
       "pollIntervalSeconds 86401 must be <= 86400"},
      {"poll interval past the clock's range", [](Config& c) { c.PollSeconds = 10000000000; },
       "pollIntervalSeconds 10000000000 must be <= 86400"},
      {"offline grace 29", [](Config& c) { c.OfflineGrace = 29; },
       "offlineGraceSeconds 29 must be >= 30"},
      {"offline grace 30", [](Config& c) { c.OfflineGrace = 30; }, ""},
      {"bonjour name with a leading hyphen", [](Config& c) { c.BonjourName = "-ci"; },
       R"(bonjourName "-ci")" + kBonjourRule},
      {"bonjour name with a trailing hyphen", [](Config& c) { c.BonjourName = "ci-"; },
       R"(bonjourName "ci-")" + kBonjourRule},
      {"bonjour name in capitals", [](Config& c) { c.BonjourName = "CI"; },
       R"(bonjourName "CI")" + kBonjourRule},
      {"bonjour name of 41 characters", [](Config& c) { c.BonjourName = std::string(41, 'b'); },
       "bonjourName \"" + std::string(41, 'b') + "\"" + kBonjourRule},
      {"bonjour name ok", [](Config& c) { c.BonjourName = "ci-box-2"; }, ""},
      {"admin token of 31 characters", [](Config& c) { c.AdminToken = std::string(31, 't'); },
       "adminToken is 31 characters; use at least 32 random characters (`skeldrin admin-token "
       "--rotate` generates one)"},
      {"admin token of 32 characters", [](Config& c) { c.AdminToken = std::string(32, 't'); }, ""},
      {"admin token of 40 characters with a space",
       [](Config& c) { c.AdminToken = std::string(20, 't') + " " + std::string(19, 't'); },
       "adminToken must not contain whitespace"},
      {"short admin token with a tab", [](Config& c) { c.AdminToken = "a\tb"; },
       "adminToken must not contain whitespace"},
      {"admin token counts characters, not bytes",
       [](Config& c) {
         // Twenty letters of two bytes make 40 bytes, which a byte count would accept against the
         // minimum of 32. The expected message says 20, so the length has to be counted in
         // characters.
         c.AdminToken.clear();
         for (int k = 0; k < 20; ++k)
           c.AdminToken += "\xc3\xa9";  // 20 x é
       },
       "adminToken is 20 characters; use at least 32 random characters (`skeldrin admin-token "
       "--rotate` generates one)"},
  });
}

// The bounds themselves are allowed: 0.25 GiB, 100000 GB and 64 cores pass. Zero is fine for a
// reserve but not for a share per slot. Numbers in messages take the form that formatFloat gives:
// 100000 has exponent 5 and stays plain, while a million has exponent 6 and becomes 1e+06.
TEST(Validate, CapacityRanges) {
  // Turns an edit of a Capacity into an edit of a Config, the shape that Case needs. It captures f
  // by value because the returned lambda outlives this call.
  auto with = [](std::function<void(Capacity&)> f) {
    return [f](Config& c) { c.Capacity = cap(f); };
  };
  runCases({
      {"empty capacity object", with([](Capacity&) {}), ""},
      {"memory 0.25 GiB", with([](Capacity& c) { c.MemoryPerSlotGB = 0.25; }), ""},
      {"memory 0.2 GiB", with([](Capacity& c) { c.MemoryPerSlotGB = 0.2; }),
       "capacity.memoryPerSlotGB 0.2 must be between 0.25 and 1024"},
      {"memory 1024.5 GiB", with([](Capacity& c) { c.MemoryPerSlotGB = 1024.5; }),
       "capacity.memoryPerSlotGB 1024.5 must be between 0.25 and 1024"},
      {"reserved memory 0", with([](Capacity& c) { c.ReservedMemoryGB = 0; }), ""},
      {"reserved memory negative", with([](Capacity& c) { c.ReservedMemoryGB = -1; }),
       "capacity.reservedMemoryGB -1 must be between 0 and 1024"},
      {"disk 0.4 GB", with([](Capacity& c) { c.DiskPerSlotGB = 0.4; }),
       "capacity.diskPerSlotGB 0.4 must be between 0.5 and 100000"},
      {"reserved disk a million GB", with([](Capacity& c) { c.ReservedDiskGB = 1e6; }),
       "capacity.reservedDiskGB 1e+06 must be between 0 and 100000"},
      {"reserved disk 100000 GB", with([](Capacity& c) { c.ReservedDiskGB = 100000; }), ""},
      {"tiny memory prints with an exponent", with([](Capacity& c) { c.MemoryPerSlotGB = 1e-5; }),
       "capacity.memoryPerSlotGB 1e-05 must be between 0.25 and 1024"},
      {"perf cores 0", with([](Capacity& c) { c.PerfCoresPerSlot = 0; }),
       "capacity.perfCoresPerSlot 0 must be between 1 and 64"},
      {"perf cores 65", with([](Capacity& c) { c.PerfCoresPerSlot = 65; }),
       "capacity.perfCoresPerSlot 65 must be between 1 and 64"},
      {"perf cores 64", with([](Capacity& c) { c.PerfCoresPerSlot = 64; }), ""},
      {"every key out of range, in table order", with([](Capacity& c) {
         // The assignments run in the reverse order of the expected messages, which follow the
         // fixed order of the checks. All five must appear, so checking may not stop at the first
         // bad key.
         c.PerfCoresPerSlot = 0;
         c.ReservedDiskGB = -2;
         c.DiskPerSlotGB = 0;
         c.ReservedMemoryGB = 2048;
         c.MemoryPerSlotGB = 0;
       }),
       "capacity.memoryPerSlotGB 0 must be between 0.25 and 1024\n"
       "capacity.reservedMemoryGB 2048 must be between 0 and 1024\n"
       "capacity.diskPerSlotGB 0 must be between 0.5 and 100000\n"
       "capacity.reservedDiskGB -2 must be between 0 and 100000\n"
       "capacity.perfCoresPerSlot 0 must be between 1 and 64"},
  });
}

// Duplicates are found across pools and without regard to case: Acme/Web in pools[1] collides with
// acme/web in pools[0]. The message sits with the later entry, keeps its spelling and points back
// to the pool that had the target first.
TEST(Validate, PoolFailuresAlone) {
  // Replaces the whole pool list, so the default pool of validConfig plays no part in these cases.
  // The list is captured by value since the cases run after this lambda has returned.
  auto pools = [](std::vector<Pool> ps) { return [ps](Config& c) { c.Pools = ps; }; };
  Pool legacyAndNew = makePool({"acme/web"});
  // The old single field fails only in company: a pool with Target alone is accepted, as
  // FillsParsedListsAndIsRepeatable shows.
  legacyAndNew.Target = "acme/api";
  Pool watchOrg = makePool({"acme/web"});
  // An organisation is a valid target but not a valid entry here. The good entry in the middle
  // shows that checking goes on past a bad one and that each bad one gets its own line.
  watchOrg.WatchRepos = std::vector<std::string>{"org:acme", "acme/ok", "nope"};
  // The last case has 5 + 1 + 4 = 10 targets, exactly the limit, so no message about the count is
  // expected. Its first and third pools each hold several private targets and so share the name
  // part "fleet", which is the clash reported.
  runCases({
      {"no pools", pools({}), "at least one pool is required"},
      {"legacy target beside targets", pools({legacyAndNew}),
       R"(pools[0]: set "targets" only; "target" is the legacy single-target form)"},
      {"no targets", pools({makePool({})}), "pools[0]: at least one target is required"},
      {"malformed target", pools({makePool({"acme"})}),
       R"(pools[0]: invalid repo target "acme": want <owner>/<repo> or org:<name>)"},
      {"malformed org target", pools({makePool({"org:"})}),
       R"(pools[0]: invalid org target "org:": want org:<name>)"},
      {"target twice in one pool", pools({makePool({"acme/web", "acme/web"})}),
       "pools[0]: target acme/web is listed twice (also in pools[0])"},
      {"same repository in another case in a later pool",
       pools({makePool({"acme/web"}), makePool({"x/y", "Acme/Web"})}),
       "pools[1]: target Acme/Web is listed twice (also in pools[0])"},
      {"size 0", pools({makePool({"acme/web"}, 0)}), "pools[0]: size 0 must be between 1 and 32"},
      {"size 33", pools({makePool({"acme/web"}, 33)}),
       "pools[0]: size 33 must be between 1 and 32"},
      {"size 32", pools({makePool({"acme/web"}, 32)}), ""},
      {"watchRepos entries that are not owner/repo", pools({watchOrg}),
       "pools[0]: watchRepos entry \"org:acme\" must be owner/repo\n"
       "pools[0]: watchRepos entry \"nope\" must be owner/repo"},
      {"ten targets",
       pools({makePool({"a/1", "a/2", "a/3", "a/4", "a/5"}), makePool({"b/1"}),
              makePool({"c/1", "c/2", "c/3", "c/4"}, 4)}),
       // Allowed by count; two private pools of several targets still clash by name.
       "pools[2]: targets c/1,c/2,c/3,c/4 produce the same slot names as a/1,a/2,a/3,a/4,a/5; "
       "use a distinct namePrefix per daemon or merge the pools"},
  });
}

// What setup writes from its flags must load, and what cannot work must not.
TEST(Validate, ListenDataDirAndLabelsAsGiven) {
  // Swaps the labels of the first pool only, leaving its target and size valid.
  auto labels = [](std::vector<std::string> ls) {
    return [ls](Config& c) { c.Pools[0].Labels = ls; };
  };
  // Named because the same text is needed twice, as the label and inside the expected message.
  const std::string long257(257, 'l');
  runCases({
      {"listen with a trailing newline", [](Config& c) { c.Listen = "127.0.0.1:8825\n"; },
       R"(listen "127.0.0.1:8825\n" is not host:port: the port is not a number from 0 to 65535)"},
      {"listen without a port", [](Config& c) { c.Listen = "localhost"; },
       R"(listen "localhost" is not host:port: missing port in address)"},
      {"listen with a port past 65535", [](Config& c) { c.Listen = "127.0.0.1:70000"; },
       R"(listen "127.0.0.1:70000" is not host:port: the port is not a number from 0 to 65535)"},
      {"listen with a blank in the host", [](Config& c) { c.Listen = "my host:8825"; },
       R"(listen "my host:8825" is not host:port: the host is not a host name or an IP address)"},
      {"listen on every address", [](Config& c) { c.Listen = ":8825"; }, ""},
      {"listen on an IPv6 address", [](Config& c) { c.Listen = "[::1]:65535"; }, ""},
      {"listen on a host name", [](Config& c) { c.Listen = "studio.lan:9000"; }, ""},
      {"listen and dataDir left for the defaults",
       [](Config& c) {
         // Validate accepts both fields empty, so leaving them out is not a failure at this stage.
         c.Listen.clear();
         c.DataDir.clear();
       },
       ""},
      {"relative dataDir", [](Config& c) { c.DataDir = "runners"; },
       R"(dataDir "runners" is a relative path; give an absolute one or one beginning with ~/)"},
      {"dataDir of a Persian name",
       [](Config& c) { c.DataDir = "/srv/\u0645\u06cc\u200c\u0631\u0648\u062f"; }, ""},
      {"dataDir with a right-to-left override", [](Config& c) { c.DataDir = "/srv/a\u202eb"; },
       R"(dataDir "/srv/a\u202eb" holds U+202E, a control character that cannot be typed back)"},
      {"label with a newline", labels({"gpu", "a\nb"}),
       R"(pools[0]: label "a\nb" holds a comma or a control character)"},
      {"label with a comma", labels({"a,b"}),
       R"(pools[0]: label "a,b" holds a comma or a control character)"},
      {"label with DEL", labels({"a\x7f"}),
       R"(pools[0]: label "a\x7f" holds a comma or a control character)"},
      // What a token may not hide, a label may not either.
      {"label with a right-to-left override", labels({"gpu\u202e"}),
       R"(pools[0]: label "gpu\u202e" holds a character that shows as nothing (U+202E))"},
      {"label with a zero-width space", labels({"g\u200bpu"}),
       R"(pools[0]: label "g\u200bpu" holds a character that shows as nothing (U+200B))"},
      {"label of 257 characters", labels({long257}),
       "pools[0]: label \"" + long257 + "\" is 257 characters; at most 256 are allowed"},
      {"label of 256 characters", labels({std::string(256, 'l')}), ""},
      {"label of 256 letters of two bytes", labels({[] {
         // Comes to 512 bytes but 256 characters, the most a label may have, so this passes only
         // if characters are counted.
         std::string s;
         for (int i = 0; i < 256; ++i)
           s += "\u00e9";
         return s;
       }()}),
       ""},
      {"managed user's repository", [](Config& c) { c.Pools[0].Targets = {"alice_acme/web"}; }, ""},
  });
}

TEST(Validate, TargetCountCountsEveryEntry) {
  // Eleven entries, one doubled and one malformed: still eleven.
  Config c = validConfig({makePool({"a/1", "a/2", "a/3", "a/4", "a/5", "a/5"}),
                          makePool({"b/1", "b/2", "b/3", "b/4", "bad"})});
  // The count is 6 + 5 = 11, and its message follows those of the pools. Both pools hold several
  // private targets and would clash by name, but no such message is expected, because a pool with
  // another failure is left out of that check.
  EXPECT_EQ(failures(c),
            "pools[0]: target a/5 is listed twice (also in pools[0])\n"
            "pools[1]: invalid repo target \"bad\": want <owner>/<repo> or org:<name>\n"
            "11 targets configured; at most 10 are supported");
}

// The limit of 50 covers the sum over the pools: 25 + 25 passes, while 30 + 21 = 51 fails although
// neither list exceeds 50 by itself.
TEST(Validate, WatchedRepositoriesAreBoundedInAllPoolsTogether) {
  auto watching = [](size_t first, size_t second) {
    // Makes n distinct entries, such as a/r0 and a/r1 for owner a.
    auto repos = [](char owner, size_t n) {
      List<std::string> out = List<std::string>::Empty();
      for (size_t i = 0; i < n; ++i)
        out.push_back(fmt::format("{}/r{}", owner, i));
      return out;
    };
    // Captures by value, since the counts and the repos helper are gone by the time the case runs.
    return [=](Config& c) {
      // Two organisations with different names give different slot names, so the number of watched
      // entries is the only thing that can fail.
      c.Pools = std::vector<Pool>{makePool({"org:a"}), makePool({"org:b"})};
      c.Pools[0].WatchRepos = repos('a', first);
      c.Pools[1].WatchRepos = repos('b', second);
    };
  };
  runCases({
      {"at the bound", watching(25, 25), ""},
      {"one past it, across two pools", watching(30, 21),
       "51 watchRepos entries configured; at most 50 are supported"},
      {"thousands", watching(5000, 0),
       "5000 watchRepos entries configured; at most 50 are supported"},
  });
}

// A slot name is made of the prefix, a part taken from the pool and the seat. That part is the
// repository or organisation name for a single target, "fleet" for several private targets and
// "public" for several public ones. Pools that agree on it would produce the same names. The
// SlotName test below pins the names themselves.
TEST(Validate, SlotNameClashes) {
  runCases({
      {"same repository name under two owners",
       [](Config& c) {
         // The owner is not part of the name and case is folded, so both pools would get
         // mac-web-1.
         c.Pools = std::vector<Pool>{makePool({"a/web"}), makePool({"b/Web"})};
       },
       "pools[1]: targets b/Web produce the same slot names as a/web; use a distinct namePrefix "
       "per daemon or merge the pools"},
      {"two private pools of several targets",
       [](Config& c) {
         // Both pools come out as mac-fleet-1. Mixing a repository with an organisation makes no
         // difference to that.
         c.Pools = std::vector<Pool>{makePool({"a/x", "a/y"}), makePool({"c/x", "org:d"})};
       },
       "pools[1]: targets c/x,org:d produce the same slot names as a/x,a/y; use a distinct "
       "namePrefix per daemon or merge the pools"},
      {"an organisation and a repository of the same name",
       [](Config& c) {
         // The kind of target doesn't show in the name either: org:web and a/web both give "web".
         c.Pools = std::vector<Pool>{makePool({"org:web"}), makePool({"a/web"})};
       },
       "pools[1]: targets a/web produce the same slot names as org:web; use a distinct "
       "namePrefix per daemon or merge the pools"},
      {"a later clash names the most recent pool",
       [](Config& c) {
         // The third pool is compared with the second, not the first: a pool that clashed still
         // becomes the one that later messages refer to.
         c.Pools = std::vector<Pool>{makePool({"a/web"}), makePool({"b/web"}), makePool({"c/web"})};
       },
       "pools[1]: targets b/web produce the same slot names as a/web; use a distinct namePrefix "
       "per daemon or merge the pools\n"
       "pools[2]: targets c/web produce the same slot names as b/web; use a distinct namePrefix "
       "per daemon or merge the pools"},
      {"a pool with another failure is left out",
       [](Config& c) {
         // Both pools would be "fleet", yet only the duplicate is expected. The clash would show
         // up once the duplicate is removed.
         c.Pools = std::vector<Pool>{makePool({"a/x", "a/y"}), makePool({"c/x", "a/x"})};
       },
       "pools[1]: target a/x is listed twice (also in pools[0])"},
      {"a public and a private pool of several targets differ",
       [](Config& c) {
         // This pool gets mac-public-1 and the other mac-fleet-1, so they can stand side by side.
         Pool pub = makePool({"a/x", "a/y"});
         // Lists both targets on purpose: naming only one would make the pool a mix of public and
         // private, which is a failure of its own.
         pub.PublicTargets = {"a/x", "a/y"};
         c.Pools = std::vector<Pool>{pub, makePool({"c/x", "c/y"})};
       },
       ""},
  });
}

TEST(Validate, SeveralFailuresJoinedInCheckOrder) {
  // The first pool is wrong in two ways and the second in one. The expected text has all three, so
  // neither a bad target nor a bad pool ends the checking.
  Config c = validConfig({makePool({"acme"}, 0), makePool({})});
  c.NamePrefix = "";
  c.PollSeconds = 4;
  c.OfflineGrace = 1;
  c.Capacity = cap([](Capacity& k) { k.PerfCoresPerSlot = 99; });
  // A lone hyphen satisfies the character pattern and fails only the rule about the ends.
  c.BonjourName = "-";
  c.AdminToken = "short";
  EXPECT_EQ(failures(c),
            "namePrefix \"\"" + kPrefixRule + "\n" +
                "pollIntervalSeconds 4 must be >= 5\n"
                "offlineGraceSeconds 1 must be >= 30\n"
                "capacity.perfCoresPerSlot 99 must be between 1 and 64\n"
                "bonjourName \"-\"" +
                kBonjourRule + "\n" +
                "adminToken is 5 characters; use at least 32 random characters (`skeldrin "
                "admin-token --rotate` generates one)\n"
                "pools[0]: invalid repo target \"acme\": want <owner>/<repo> or org:<name>\n"
                "pools[0]: size 0 must be between 1 and 32\n"
                "pools[1]: at least one target is required");
}

// Breaks one pool in eight ways to fix the order of its messages: the legacy field, then the
// targets, the public and private mix, labels, size and finally watchRepos.
TEST(Validate, PoolFailuresInCheckOrder) {
  // The malformed entry and the repeated one are reported by themselves and then dropped, so the
  // message about mixing names just acme/web and org:acme. The organisation earns two messages: a
  // public pool can't hold one, and it is the private half of the mix.
  Pool p = makePool({"acme/web", "bad", "acme/web", "org:acme"}, 40);
  p.Target = "acme/legacy";
  p.PublicTargets = {"acme/web"};
  p.Labels = std::vector<std::string>{"public"};
  p.WatchRepos = std::vector<std::string>{"acme"};
  Config c = validConfig({p});
  EXPECT_EQ(failures(c),
            "pools[0]: set \"targets\" only; \"target\" is the legacy single-target form\n"
            "pools[0]: invalid repo target \"bad\": want <owner>/<repo> or org:<name>\n"
            "pools[0]: target acme/web is listed twice (also in pools[0])\n"
            "pools[0] is a public pool and cannot hold org target org:acme: " +
                kOrgNote +
                "\n"
                "pools[0] mixes public targets (acme/web) with private targets (org:acme): a "
                "runner slot must never serve both, so split them into two pools, one whose "
                "publicTargets lists all of its targets\n"
                "pools[0]: label \"public\" is reserved: Skeldrin adds it to runners of public "
                "targets only\n"
                "pools[0]: size 40 must be between 1 and 32\n"
                "pools[0]: watchRepos entry \"acme\" must be owner/repo");
}

TEST(Validate, FillsParsedListsAndIsRepeatable) {
  // Leaves Targets empty so that the legacy field is the pool's only source of a target.
  Pool legacy = makePool({});
  legacy.Target = "  acme/web ";
  Pool orgs = makePool({"org:acme"});
  // The blank before org:gamma matters: the text must survive as typed while the parsed target
  // loses it.
  Pool mixed = makePool({"Team/API", " org:gamma"});
  Config c = validConfig({legacy, orgs, mixed});
  // Calls Validate on c itself, because the checks below read what it fills in. The assertion ends
  // the test on failure, before half-filled lists are read.
  ASSERT_TRUE(c.Validate()) << failures(c);

  // The legacy value moves to Targets with its blanks trimmed and the old field is emptied, so the
  // pool doesn't fail as having both forms when it is validated again.
  EXPECT_EQ(c.Pools[0].Target, "");
  EXPECT_EQ(c.Pools[0].Targets, std::vector<std::string>{"acme/web"});
  EXPECT_EQ(c.Pools[0].WatchRepos, List<std::string>(std::vector<std::string>{"acme/web"}));
  // Organisations only: nothing to watch, and the file gets null for it.
  EXPECT_TRUE(c.Pools[1].WatchRepos.IsNull());
  // The last field is empty because an organisation target has no repository.
  EXPECT_EQ(c.Pools[1].ParsedTargets,
            (std::vector<fleet::Target>{{fleet::TargetKind::Org, "acme", ""}}));
  // Targets keeps the leading blank. The derived watch list takes the repository and leaves out
  // the organisation.
  EXPECT_EQ(c.Pools[2].Targets, (std::vector<std::string>{"Team/API", " org:gamma"}));
  EXPECT_EQ(c.Pools[2].WatchRepos, List<std::string>(std::vector<std::string>{"Team/API"}));
  // The targets come pool by pool in their given order: 1 + 1 + 2 = 4, so index 3 is the second
  // target of the last pool, now without its blank. The size is asserted first because an index
  // past the end would be undefined behaviour.
  auto all = c.AllTargets();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].String(), "acme/web");
  EXPECT_EQ(all[3].String(), "org:gamma");

  // A filled configuration must be valid input in its turn and come out equal. On this second pass
  // the watch lists derived by the first one count as given.
  Config again = c;
  ASSERT_TRUE(again.Validate());
  EXPECT_EQ(again, c);
}

TEST(Validate, GivenWatchReposAreKept) {
  Pool p = makePool({"org:acme"});
  // A pool of organisations gets a null list when none is given, so finding two entries afterwards
  // shows that Validate left these alone.
  p.WatchRepos = std::vector<std::string>{"acme/web", "acme/api"};
  Config c = validConfig({p});
  ASSERT_EQ(failures(c), "");
  // The line above validated a copy and gives a readable message on failure; this call fills c.
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.Pools[0].WatchRepos.size(), 2u);
}

TEST(SlotName, FromPrefixPoolAndSeat) {
  struct SlotCase {
    std::string name;
    std::vector<std::string> targets;
    std::vector<std::string> publicTargets;
    // Counted from 0, while the name ends in the seat plus one: seat 2 gives "-3".
    int64_t seat;
    std::string want;
  };
  // The name part goes through the same clean-up as sanitizeName: Web.App becomes web-app, and
  // "..." has nothing left and falls back to "mac", hence build-mac-mac-1. Public targets are
  // matched without regard to case, as a/Site and a/site show.
  const std::vector<SlotCase> cases = {
      {"repository name only, sanitised", {"someone/Web.App"}, {}, 0, "build-mac-web-app-1"},
      {"organisation name", {"org:Acme"}, {}, 2, "build-mac-acme-3"},
      {"several private targets", {"a/x", "org:b"}, {}, 0, "build-mac-fleet-1"},
      {"several public targets", {"a/x", "a/y"}, {"a/x", "a/y"}, 1, "build-mac-public-2"},
      {"one public target keeps its name", {"a/Site"}, {"a/site"}, 0, "build-mac-site-1"},
      {"a name of symbols only", {"a/..."}, {}, 0, "build-mac-mac-1"},
  };
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    // A size of 4 leaves room for the highest seat used here, 2.
    Pool p = makePool(sc.targets, 4);
    p.PublicTargets = sc.publicTargets;
    Config c = validConfig({p});
    c.NamePrefix = "build-mac";
    ASSERT_EQ(failures(c), "");
    // Works on c, unlike failures, so the pool handed to SlotName is a validated one.
    ASSERT_TRUE(c.Validate());
    EXPECT_EQ(c.SlotName(c.Pools[0], sc.seat), sc.want);
  }
}

TEST(Budget, DefaultsAndOverrides) {
  Config c = validConfig();
  // In order: memory per slot, reserved memory, disk per slot, reserved disk, performance cores.
  // Memory is in binary units, 4 x 2^30 = 4294967296 bytes, and disk in decimal ones, 15 x 10^9
  // bytes.
  const capacity::Budget def{4294967296, 4294967296, 15000000000, 20000000000, 2};
  EXPECT_EQ(c.Budget(), def);
  // An object without keys must act like no object at all.
  c.Capacity = Capacity{};
  EXPECT_EQ(c.Budget(), def);

  // A quarter GiB is 2^28 = 268435456 bytes, and 3 x 2^-31 GiB times 2^30 is 1.5 bytes, which
  // becomes 2. Half a GB is 500000000 bytes. The reserved disk of 0 has to stay 0: an explicit
  // zero is a setting and must not bring back the default of 20 GB.
  c.Capacity = cap([](Capacity& k) {
    k.MemoryPerSlotGB = 0.25;
    k.ReservedMemoryGB = std::ldexp(3.0, -31);  // exactly 1.5 bytes: rounds away from zero
    k.DiskPerSlotGB = 0.5;
    k.ReservedDiskGB = 0;
    k.PerfCoresPerSlot = 3;
  });
  EXPECT_EQ(c.Budget(), (capacity::Budget{268435456, 2, 500000000, 0, 3}));

  // The largest disk share allowed is 10^5 x 10^9 = 10^14 bytes, far beyond 32 bits. The four keys
  // not given keep their defaults.
  c.Capacity = cap([](Capacity& k) { k.DiskPerSlotGB = 100000; });
  EXPECT_EQ(c.Budget(),
            (capacity::Budget{4294967296, 4294967296, 100000000000000, 20000000000, 2}));
}

TEST(Accessors, ReadTheModel) {
  // Never validated, so the accessors also meet values that Validate refuses, such as -3 and the
  // largest int64_t. They must still return a usable interval.
  Config c;
  EXPECT_EQ(c.PollInterval(), std::chrono::seconds(15));
  c.PollSeconds = -3;
  EXPECT_EQ(c.PollInterval(), std::chrono::seconds(15));
  c.PollSeconds = 20;
  EXPECT_EQ(c.PollInterval(), std::chrono::seconds(20));
  c.PollSeconds = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(c.PollInterval(), base::Duration::max());  // held, not wrapped around
  c.OfflineGrace = 120;
  EXPECT_EQ(c.OfflineGraceDuration(), std::chrono::minutes(2));

  // Left unset, the dashboard counts as enabled; only an explicit false turns it off. Bonjour
  // below follows the same rule.
  EXPECT_TRUE(c.LANDashboardEnabled());
  c.LANDashboard = true;
  EXPECT_TRUE(c.LANDashboardEnabled());
  c.LANDashboard = false;
  EXPECT_FALSE(c.LANDashboardEnabled());

  EXPECT_TRUE(c.BonjourEnabled());
  c.Bonjour = false;
  EXPECT_FALSE(c.BonjourEnabled());
  EXPECT_EQ(c.BonjourBaseName(), "skeldrin");
  c.BonjourName = "ci";
  EXPECT_EQ(c.BonjourBaseName(), "ci");

  // Here the default is the other way round: overcommit is off without a Capacity and with an
  // empty one, and needs an explicit true.
  EXPECT_FALSE(c.Overcommit());
  c.Capacity = Capacity{};
  EXPECT_FALSE(c.Overcommit());
  c.Capacity->Overcommit = true;
  EXPECT_TRUE(c.Overcommit());

  Pool p;
  EXPECT_EQ(p.Trust(), "private");
  // Trust goes by the parsed list. It is set by hand because this pool never passes through
  // Validate.
  p.ParsedPublic = {{fleet::TargetKind::Repo, "a", "x"}};
  EXPECT_EQ(p.Trust(), "public");
}

TEST(NewAdminToken, RandomURLSafeAndAccepted) {
  auto a = NewAdminToken();
  auto b = NewAdminToken();
  // Both results are dereferenced below, so a failed generation has to end the test here.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  // Catches a generator that returns a constant.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << *a;
  // Ties the generator to the rules for a configured token: at least 32 characters and no white
  // space. Tightening those rules without adapting the generator fails here.
  Config c = validConfig();
  c.AdminToken = *a;
  EXPECT_EQ(failures(c), "");
}

TEST(ListenLoopbackOnly, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:8825", true},
      {"127.9.8.7:1", true},
      {"localhost:8825", true},
      {"LocalHost:8825", true},
      {"[::1]:8825", true},
      {"[::ffff:127.0.0.1]:8825", true},
      {":8825", false},
      {"0.0.0.0:8825", false},
      {"[::]:8825", false},
      {"192.168.1.10:8825", false},
      {"128.0.0.1:8825", false},
      {"127.0.0.1", false},  // no port
      {"localhost", false},
      {"127.0.0.1.example.com:80", false},
      {"localhost.example.com:80", false},
      {"[fe80::1%lo]:80", false},
      {"[127.0.0.1]:80", true},
      // Other spellings the listener binds as a loopback address.
      {"127.1:8825", true},
      {"0x7f000001:8825", true},
      {"2130706433:8825", true},
      {"0177.0.0.1:8825", true},
      {"0x80000001:8825", false},
      {"127.1 x:8825", false},
      {"::1:80", false},  // too many colons
      {std::string("127.0.0.1\0x:80", 14), false},
  };
  for (const auto& [listen, want] : cases) {
    EXPECT_EQ(ListenLoopbackOnly(listen), want) << listen;
  }
}

}  // namespace
}  // namespace skeldrin::config
