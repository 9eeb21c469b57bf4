/*
 * Checks what config::Save writes and how it treats the file system. The first tests compare the
 * written text with literals, then load it again to show that the model survives or that defaults
 * are filled in. The others cover old keys, file and folder modes, replacing a longer file,
 * symbolic links and failures. Each works in a temporary home folder, so paths in the wanted
 * messages are built from home().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/test_fixtures.h"

namespace skeldrin::config {
namespace {

namespace fs = std::filesystem;
using testing::makePool;
using testing::TempHome;

// The fixture shares its name with the function under test. Inside a test body a bare Save means
// this class, so the tests call config::Save.
class Save : public TempHome {};

// Stands in both the input and the wanted text, so any change to it on the way shows.
const std::string kToken = "Zr3vJ1cQf5pD8mYkL2sX9tW0uA7bN4eH6gC1iO3qRsT";

TEST_F(Save, GoldenFileOfALoadedConfig) {
  // The input mixes forms that loading rewrites: a listen address for all interfaces with the LAN
  // dashboard off, a path with ~, padded entries, the old "target" key, and no polling or grace
  // times.
  auto in = writeFile("in.json", R"({
    "listen": "0.0.0.0:9000",
    "lanDashboard": false,
    "dataDir": "~/runners",
    "namePrefix": "build-mac",
    "adminToken": ")" + kToken + R"(",
    "pools": [
      {"targets": ["acme/web", "acme/api"], "size": 3, "labels": ["fast"],
       "publicTargets": ["ACME/WEB", " acme/api "], "allowRiskyTriggers": ["acme/web"]},
      {"target": " org:acme ", "size": 1}
    ],
    "allowedHosts": ["ci.example"],
    "capacity": {"memoryPerSlotGB": 4, "reservedMemoryGB": 1e-7, "diskPerSlotGB": 0.5,
                 "reservedDiskGB": 100000, "perfCoresPerSlot": 3, "overcommit": true},
    "bonjour": true,
    "bonjourName": "ci-box"
  })");
  auto cfg = config::Load(in);
  ASSERT_TRUE(cfg) << cfg.error();
  // The "out" folder has not been made yet, so Save has to create it.
  auto out = home() / "out" / "config.json";
  ASSERT_TRUE(config::Save(out, *cfg));

  const std::string want = R"({
  "listen": "127.0.0.1:9000",
  "dataDir": ")" + (home() / "runners").string() +
                           R"(",
  "namePrefix": "build-mac",
  "adminToken": ")" + kToken +
                           R"(",
  "pollIntervalSeconds": 15,
  "offlineGraceSeconds": 120,
  "pools": [
    {
      "targets": [
        "acme/web",
        "acme/api"
      ],
      "size": 3,
      "labels": [
        "fast"
      ],
      "runnerGroupId": 1,
      "watchRepos": [
        "acme/web",
        "acme/api"
      ],
      "publicTargets": [
        "ACME/WEB",
        "acme/api"
      ],
      "allowRiskyTriggers": [
        "acme/web"
      ]
    },
    {
      "targets": [
        "org:acme"
      ],
      "size": 1,
      "labels": [
        "skeldrin"
      ],
      "runnerGroupId": 1,
      "watchRepos": null
    }
  ],
  "allowedHosts": [
    "ci.example"
  ],
  "lanDashboard": false,
  "capacity": {
    "memoryPerSlotGB": 4,
    "reservedMemoryGB": 1e-7,
    "diskPerSlotGB": 0.5,
    "reservedDiskGB": 100000,
    "perfCoresPerSlot": 3,
    "overcommit": true
  },
  "bonjour": true,
  "bonjourName": "ci-box"
}
)";
  // The comparison is exact, so key order, indentation and the final line break are part of what
  // is checked.
  EXPECT_EQ(readFile(out), want);

  // Save followed by Load gives the same model.
  auto again = config::Load(out);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *cfg);
}

TEST_F(Save, SetupFormWritesEmptyKeysAndLoadsWithDefaults) {
  // This configuration is never validated, so Save meets fields that still have their initial
  // values.
  Config c;
  c.Listen = "0.0.0.0:8825";
  Pool p;
  p.Targets = {"a/b"};
  p.Size = 2;
  c.Pools = std::vector<Pool>{p};
  // Setting it to false is not the same as leaving it alone: the key is written here, and it is
  // absent when the field was never set.
  c.LANDashboard = false;
  // Only the member that is set reaches the file. The other capacity keys are left out, not
  // written as 0.
  c.Capacity = Capacity{.Overcommit = true};
  auto path = home() / ".skeldrin" / "config.json";
  ASSERT_TRUE(config::Save(path, c));
  // Empty strings and zeros are written as they are. Save fills in no defaults and leaves the
  // listen address alone.
  EXPECT_EQ(readFile(path), R"({
  "listen": "0.0.0.0:8825",
  "dataDir": "",
  "namePrefix": "",
  "adminToken": "",
  "pollIntervalSeconds": 0,
  "offlineGraceSeconds": 0,
  "pools": [
    {
      "targets": [
        "a/b"
      ],
      "size": 2,
      "labels": null,
      "runnerGroupId": 0,
      "watchRepos": null
    }
  ],
  "lanDashboard": false,
  "capacity": {
    "overcommit": true
  }
}
)");
  // Loading takes the written zeros as not set: runnerGroupId 0 becomes 1. The listen host changes
  // here too, as the dashboard is off.
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->Listen, "127.0.0.1:8825");
  EXPECT_EQ(cfg->Pools[0].RunnerGroupID, 1);
}

TEST_F(Save, NullAndEmptyListsStayApart) {
  Config c;
  Pool p;
  // A list made with Empty() is written as [], a default one as null, and the two must not be
  // confused.
  p.Labels = List<std::string>::Empty();
  c.Pools = List<Pool>::Empty();
  c.Pools.push_back(p);
  c.Pools[0].WatchRepos = List<std::string>();
  auto path = home() / "lists.json";
  ASSERT_TRUE(config::Save(path, c));
  std::string text = readFile(path);
  EXPECT_NE(text.find(R"("labels": [],)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("watchRepos": null)"), std::string::npos) << text;

  Config none;
  ASSERT_TRUE(config::Save(path, none));
  // With no optional key set, pools is the last member, so the closing brace follows it directly.
  EXPECT_NE(readFile(path).find("\"pools\": null\n}"), std::string::npos);
  none.Pools = List<Pool>::Empty();
  ASSERT_TRUE(config::Save(path, none));
  EXPECT_NE(readFile(path).find("\"pools\": []\n}"), std::string::npos);
}

TEST_F(Save, LegacyKeysAreNeverWrittenAndTheGivenConfigIsUntouched) {
  Config c = testing::validConfig();
  Pool legacy;
  // The padded old value has to come out as the one entry "a/x" in targets.
  legacy.Target = " a/x ";
  legacy.Size = 1;
  Pool both = makePool({"b/y", "org:b"});
  // Targets is filled as well, so this old value must not turn up among the public entries.
  both.Target = "b/ignored";
  c.Pools = std::vector<Pool>{legacy, both};
  c.AllowPublicRepos = true;
  // A copy from before the call, to show that Save rewrites the old keys in its output and not in
  // the caller's object.
  const Config before = c;

  auto path = home() / "config.json";
  ASSERT_TRUE(config::Save(path, c));
  EXPECT_EQ(c, before);
  std::string text = readFile(path);
  EXPECT_EQ(text.find("\"target\""), std::string::npos) << text;
  EXPECT_EQ(text.find("allowPublicRepos"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("targets": [
        "a/x"
      ],)"),
            std::string::npos)
      << text;
  // The legacy flag made every repository target public: it is spelt out instead.
  EXPECT_NE(text.find(R"("publicTargets": [
        "a/x"
      ])"),
            std::string::npos)
      << text;
  // org:b gets no public entry. Validation would refuse this pool for mixing the two kinds, yet
  // Save still writes it.
  EXPECT_NE(text.find(R"("publicTargets": [
        "b/y"
      ])"),
            std::string::npos)
      << text;
}

TEST_F(Save, ModesOfNewAndExistingFiles) {
  auto fresh = home() / "a" / "b" / "config.json";
  ASSERT_TRUE(config::Save(fresh, testing::validConfig()));
  // Only the owner can read a new file, and both folders made on the way are closed to others as
  // well.
  EXPECT_EQ(modeOf(fresh), 0600u);
  EXPECT_EQ(modeOf(home() / "a"), 0700u);
  EXPECT_EQ(modeOf(home() / "a" / "b"), 0700u);

  // The mode differs from the 0600 of a new file, so the check below can tell a kept mode from a
  // fresh one.
  auto existing = writeFile("kept/config.json", "{}", 0640);
  ::chmod(existing.parent_path().c_str(), 0755);
  ASSERT_TRUE(config::Save(existing, testing::validConfig()));
  EXPECT_EQ(modeOf(existing), 0640u);
  EXPECT_EQ(modeOf(existing.parent_path()), 0755u);  // an existing folder is left alone
}

TEST_F(Save, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  // The old content is longer than the new. If it were overwritten without being cut off, the rest
  // would stay behind the new document.
  auto path = writeFile("cfg/config.json", std::string(100000, ' ') + "{}");
  ASSERT_TRUE(config::Save(path, testing::validConfig()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  // The exact list shows that no temporary file is left in the folder, and that Save alone leaves
  // no lock file there.
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg) << cfg.error();
}

// A link stays a link: Save writes where it points, also where no file is yet, and the lock of a
// change is beside the path as named, not in the folder the link leads to.
TEST_F(Save, WritesThroughASymbolicLink) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // in .skeldrin: name, what it holds
    bool fileThere;
  };
  // The links are relative, so they count from the folder that holds the link: ../dotfiles seen
  // from .skeldrin is the dotfiles folder in the home.
  const std::vector<Case> cases = {
      {"to a file", {{"config.json", "../dotfiles/skeldrin.json"}}, true},
      {"to no file yet", {{"config.json", "../dotfiles/skeldrin.json"}}, false},
      {"through a second link to no file yet",
       {{"config.json", "second.json"}, {"second.json", "../dotfiles/skeldrin.json"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so both folders are cleared, or the links and files of the case
    // before would get in the way.
    fs::remove_all(home() / ".skeldrin");
    fs::remove_all(home() / "dotfiles");
    // The folder must be there even when the file is not, since Save refuses a link into a missing
    // folder.
    fs::create_directories(home() / "dotfiles");
    const auto real = home() / "dotfiles" / "skeldrin.json";
    if (c.fileThere) writeFile("dotfiles/skeldrin.json", "{}", 0600);
    fs::create_directories(home() / ".skeldrin");
    for (const auto& [name, to] : c.links)
      fs::create_symlink(to, home() / ".skeldrin" / name);
    const auto link = home() / ".skeldrin" / "config.json";
    auto lock = config::LockForChange(link);
    ASSERT_TRUE(lock) << lock.error();
    ASSERT_TRUE(config::Save(link, testing::validConfig()));
    // Each link in the chain must still hold the same text, which fails if Save puts a regular
    // file in its place.
    for (const auto& [name, to] : c.links)
      EXPECT_EQ(fs::read_symlink(home() / ".skeldrin" / name), to);
    EXPECT_NE(readFile(real).find("\"namePrefix\": \"mac\""), std::string::npos);
    EXPECT_TRUE(fs::exists(link.string() + ".lock"));
    // The configuration is the only entry in the real folder, so neither the lock nor a temporary
    // file ended up there.
    EXPECT_EQ(std::distance(fs::directory_iterator(home() / "dotfiles"), fs::directory_iterator()),
              1);
  }
}

// Where a write cannot keep the link, nothing is written.
TEST_F(Save, RefusesALinkItCannotKeep) {
  fs::create_directories(home() / ".skeldrin");
  const auto link = home() / ".skeldrin" / "config.json";
  // The dotfiles folder does not exist, so there is nowhere to write without making a folder the
  // user did not ask for.
  fs::create_symlink("../dotfiles/skeldrin.json", link);
  auto st = config::Save(link, testing::validConfig());
  ASSERT_FALSE(st);
  // The message joins the link's folder and its text without shortening them, so the .. stays
  // visible in the path.
  EXPECT_EQ(st.error().Text(), "write config: " + link.string() + " is a link to " +
                                   (home() / ".skeldrin/../dotfiles/skeldrin.json").string() +
                                   ", whose folder is not there: make the folder, or point the "
                                   "link elsewhere");
  EXPECT_FALSE(fs::exists(home() / "dotfiles"));

  fs::remove(link);
  // A link to itself never leads to a file, so following it has to end in an error.
  fs::create_symlink("config.json", link);
  st = config::Save(link, testing::validConfig());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "write config: open " + link.string() + ": too many levels of symbolic links");
  // After the refusal the link is still in place, not replaced by a file.
  EXPECT_EQ(fs::read_symlink(link), "config.json");
}

TEST_F(Save, Failures) {
  // A plain file sits where a folder is needed. The error names this path, the first one in the
  // way, and not the deeper "sub".
  writeFile("file", "x");
  auto path = home() / "file" / "sub" / "config.json";
  auto st = config::Save(path, testing::validConfig());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "create config dir: mkdir " + (home() / "file").string() + ": not a directory");

  Config c = testing::validConfig();
  // JSON has no form for infinity, so encoding fails.
  c.Capacity = Capacity{.MemoryPerSlotGB = std::numeric_limits<double>::infinity()};
  st = config::Save(home() / "config.json", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "encode config: json: unsupported value: +Inf");
  // The failed encoding must not leave an empty or partial file behind.
  EXPECT_FALSE(fs::exists(home() / "config.json"));
}

}  // namespace
}  // namespace skeldrin::config
