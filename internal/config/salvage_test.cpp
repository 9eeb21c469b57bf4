/*
 * Checks what SalvageSettings keeps of a configuration that does not load, and the reason it gives
 * for each setting it drops. A table pins exact results for single faults, and a second one pins
 * the errors for input that is no configuration object at all. The last test draws random mixes of
 * good and bad values and checks rules instead of exact results: the kept text decodes, and every
 * setting is either kept unchanged or named.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/config/test_fixtures.h"
#include "internal/fleet/fleet.h"

namespace skeldrin::config {
namespace {

using ojson = nlohmann::ordered_json;
using Reset = std::vector<std::pair<std::string, std::string>>;

class SalvageTest : public testing::TempHome {};

// Callers pass the targets in braces, which the JSON library reads as an array even with one
// string in it.
ojson pool(ojson targets) {
  return ojson{{"targets", std::move(targets)}, {"size", 1}};
}

// Each setting that fails is named with the reader's own reason, without the file or the pool's
// place (the setting's name holds that); the others are kept as they were.
TEST_F(SalvageTest, KeepsWhatPassesAndTellsWhyTheRestFails) {
  struct Case {
    std::string name;
    ojson doc;
    ojson kept;
    Reset reset;
  };
  ojson twoLabels = pool({"acme/web"});
  // One bad label drops the whole list, so "gpu" is lost with it: the parts of a list are not
  // judged one by one.
  twoLabels["labels"] = {"fast,big", "gpu"};
  ojson badLabels = pool({"acme/web"});
  // Both labels are bad, so the reason has two lines, one for each.
  badLabels["labels"] = {"fast,big", "a\nb"};
  ojson bigSecond = pool({"acme/api"});
  // Only this pool loses its size. The first pool passes as a whole and is kept as it is.
  bigSecond["size"] = 40;
  ojson foreignPublic = pool({"acme/web"});
  // The entry is well formed and fails only against the pool's targets, so it has to be judged
  // beside them.
  foreignPublic["publicTargets"] = {"acme/other"};
  // Reasons for labels and targets are taken from CheckLabel and ParseTarget, so the test follows
  // their wording. Where the targets fail, size is still kept, because it is then judged in a
  // probe pool with a valid target.
  const std::vector<Case> cases = {
      {"a label with a comma",
       {{"pollIntervalSeconds", 30}, {"pools", {twoLabels}}},
       {{"pollIntervalSeconds", 30}, {"pools", {pool({"acme/web"})}}},
       {{"pools[0].labels", CheckLabel("fast,big").error().Text()}}},
      // Every failure of the setting, none with the pool's place in front.
      {"two bad labels",
       {{"pools", {badLabels}}},
       {{"pools", {pool({"acme/web"})}}},
       {{"pools[0].labels",
         CheckLabel("fast,big").error().Text() + "\n" + CheckLabel("a\nb").error().Text()}}},
      {"the second pool's size",
       {{"pools", {pool({"acme/web"}), bigSecond}}},
       {{"pools", {pool({"acme/web"}), ojson{{"targets", {"acme/api"}}}}}},
       {{"pools[1].size", "size 40 must be between 1 and 32"}}},
      {"a target that does not parse",
       {{"pools", {pool({"nope"})}}},
       {{"pools", {ojson{{"size", 1}}}}},
       {{"pools[0].targets", fleet::ParseTarget("nope").error().Text()}}},
      {"a public target the pool does not hold",
       {{"pools", {foreignPublic}}},
       {{"pools", {pool({"acme/web"})}}},
       {{"pools[0].publicTargets",
         "publicTargets entry acme/other is not one of the pool's "
         "targets"}}},
      {"an unknown key",
       {{"colour", "blue"}, {"pools", {pool({"acme/web"})}}},
       {{"pools", {pool({"acme/web"})}}},
       {{"colour", R"(json: unknown field "colour")"}}},
      {"a capacity value out of range",
       {{"capacity", {{"memoryPerSlotGB", 0.01}, {"overcommit", true}}}},
       {{"capacity", {{"overcommit", true}}}},
       {{"capacity.memoryPerSlotGB",
         "capacity.memoryPerSlotGB 0.01 must be between 0.25 and "
         "1024"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SalvageSettings(c.doc.dump());
    ASSERT_TRUE(s) << s.error();
    // Ordered JSON objects compare member by member in order, so this also checks that kept
    // settings stay in the order of the file.
    EXPECT_EQ(ojson::parse(s->Kept), c.kept);
    EXPECT_EQ(s->Reset, c.reset);
  }
}

TEST_F(SalvageTest, RefusesWhatIsNoConfigDocument) {
  struct Case {
    std::string name, data, want;
  };
  // The positions can be counted. The cut-off text has 11 characters, so the error is at column
  // 12. In the nested one the object is level 1 and six characters come before the brackets, so
  // the 64th bracket opens level 65 at column 70.
  const Case cases[] = {
      {"not JSON", R"({"listen": )", R"(line 1, column 12, key "listen": syntax error)"},
      {"not an object", "[1]", "want object, got array"},
      // The reader's own bound on nesting.
      {"nested too deep", R"({"x": )" + std::string(70, '[') + std::string(70, ']') + "}",
       "line 1, column 70: nested more than 64 levels deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SalvageSettings(c.data);
    ASSERT_FALSE(s);
    // Only the start is compared, so text after the wanted part does not matter.
    EXPECT_THAT(s.error().Text(), ::testing::StartsWith(c.want));
  }
}

// Generated files with good and bad values in any mix: what is kept reads as a config, every
// setting is either kept as it was or named, and no reason names a pool's place.
TEST_F(SalvageTest, EverySettingIsKeptOrNamed) {
  // "colour" is an unknown key, so no value of it can pass. The capacity object is judged member
  // by member, while the plain 5 is dropped whole.
  const std::vector<std::pair<std::string, std::vector<ojson>>> top = {
      {"listen", {"127.0.0.1:1", "nonsense", 5}},
      {"pollIntervalSeconds", {30, 1, "x"}},
      {"namePrefix", {"box", "-bad-", ""}},
      {"adminToken", {std::string(43, 'a'), "short"}},
      {"colour", {"blue"}},
      {"capacity", {ojson{{"memoryPerSlotGB", 0.01}, {"overcommit", true}}, 5}},
  };
  // ojson{"acme/web"} is a list of one, whereas the bare "acme/web" is a string and so the wrong
  // type for targets.
  const std::vector<std::pair<std::string, std::vector<ojson>>> inPool = {
      {"targets", {ojson{"acme/web"}, ojson{"nope"}, ojson::array(), "acme/web"}},
      {"target", {"acme/api", "x"}},
      {"size", {1, 40, -1, "2"}},
      {"labels", {ojson{"gpu"}, ojson{"a,b"}, "x", ojson{1}}},
      {"publicTargets", {ojson{"acme/web"}, ojson{"x/y"}, ojson{"org:a"}}},
      {"watchRepos", {ojson{"acme/web"}, ojson{"org:a"}}},
  };
  // A fixed seed makes a failing round repeatable, and the trace prints it with the round and the
  // document.
  constexpr unsigned seed = 20261217;
  std::mt19937 rng(seed);
  // Gives 0 to n - 1. n must not be 0, as the unsigned n - 1 would wrap around.
  const auto pick = [&rng](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 150; ++round) {
    // The size grows from 1 in rounds 0 to 29 up to 5 in rounds 120 to 149.
    const size_t size = 1 + static_cast<size_t>(round) / 30;  // small files first
    ojson doc = ojson::object();
    for (size_t i = pick(size + 1); i > 0; --i) {
      const auto& [key, values] = top[pick(top.size())];
      // A key drawn twice overwrites its earlier value, so a document may have fewer settings than
      // draws.
      doc[key] = values[pick(values.size())];
    }
    ojson pools = ojson::array();
    for (size_t p = pick(3); p > 0; --p) {
      ojson one = ojson::object();
      for (size_t i = pick(size + 2); i > 0; --i) {
        const auto& [key, values] = inPool[pick(inPool.size())];
        one[key] = values[pick(values.size())];
      }
      pools.push_back(one);
    }
    // One round in four, on average, has no pools key at all, which is not the same as an empty
    // list.
    if (pick(4) != 0) doc["pools"] = pools;

    const std::string trace =
        "seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": " + doc.dump();
    auto s = SalvageSettings(doc.dump());
    ASSERT_TRUE(s) << trace << "\n" << s.error();
    // Settings are judged apart from each other, so this checks that the kept ones also load
    // together.
    ASSERT_TRUE(Decode(s->Kept, "config.json")) << trace << "\nkept " << s->Kept;
    const ojson kept = ojson::parse(s->Kept);
    const auto holds = [](const ojson& obj, const std::string& key, const ojson& value) {
      return obj.is_object() && obj.contains(key) && obj.at(key) == value;
    };
    std::set<std::string> named;
    for (const auto& [setting, why] : s->Reset) {
      named.insert(setting);
      ASSERT_FALSE(why.empty()) << trace;
      // A probe holds its pool at index 0, so a place left in a reason would be wrong for the
      // second pool.
      ASSERT_THAT(why, ::testing::Not(::testing::HasSubstr("pools[0]: "))) << trace;
    }
    for (const auto& [key, value] : doc.items()) {
      if (key == "pools") continue;
      if (key == "capacity" && value.is_object()) {
        for (const auto& [k, v] : value.items()) {
          ASSERT_TRUE(named.contains("capacity." + k) ||
                      (kept.contains("capacity") && holds(kept.at("capacity"), k, v)))
              << trace;
        }
        continue;
      }
      ASSERT_TRUE(named.contains(key) || holds(kept, key, value)) << key << "\n" << trace;
    }
    // Pools are matched by index: one that loses all its settings stays as an empty object, so
    // later pools do not move up.
    for (size_t p = 0; doc.contains("pools") && p < pools.size(); ++p) {
      for (const auto& [key, value] : pools[p].items()) {
        const std::string setting = "pools[" + std::to_string(p) + "]." + key;
        ASSERT_TRUE(named.contains(setting) ||
                    (kept.contains("pools") && holds(kept.at("pools").at(p), key, value)))
            << setting << "\n"
            << trace;
      }
    }
  }
}

}  // namespace
}  // namespace skeldrin::config
