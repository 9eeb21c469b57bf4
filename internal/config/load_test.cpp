/*
 * Checks how a configuration file becomes a loaded config or an error text. The tests write a
 * document into a temporary home folder, call config::Load and compare the resulting fields or the
 * error. The error's opening tells the stage that failed: "read config" for the file itself,
 * "parse config" for its bytes, "invalid config" for its values. Many texts are compared whole, so
 * a reworded message in the loader has to be changed here too. Two tests add generated input from
 * a fixed seed, so that a failure can be repeated.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/config/config.h"
#include "internal/config/internal.h"
#include "internal/config/test_fixtures.h"
#include "tests/support/json/nesting.h"

namespace skeldrin::config {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

class Load : public TempHome {};

// Leaves out namePrefix and dataDir, so loading it depends on the computer's host name and on
// HOME. Tests that compare names or refusals give namePrefix themselves.
const std::string kMinimal = R"({"pools": [{"targets": ["acme/web"], "size": 2}]})";

// The buffer is zeroed and one byte longer than the length passed to gethostname, so even a name
// of HOST_NAME_MAX characters ends in a NUL.
std::string hostPrefix() {
  char buf[HOST_NAME_MAX + 1] = {};
  EXPECT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  return detail::namePrefixFromHost(buf);
}

TEST_F(Load, FillsDefaults) {
  auto path = writeFile("config.json", kMinimal);
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->Listen, "0.0.0.0:8825");
  EXPECT_EQ(cfg->DataDir, (home() / ".skeldrin").string());
  EXPECT_EQ(cfg->NamePrefix, hostPrefix());
  EXPECT_EQ(cfg->AdminToken, "");
  EXPECT_EQ(cfg->PollSeconds, 15);
  EXPECT_EQ(cfg->OfflineGrace, 120);
  EXPECT_FALSE(cfg->LANDashboard.has_value());
  EXPECT_FALSE(cfg->Capacity.has_value());
  EXPECT_FALSE(cfg->Bonjour.has_value());
  ASSERT_EQ(cfg->Pools.size(), 1u);
  const Pool& p = cfg->Pools[0];
  EXPECT_EQ(p.Size, 2);
  EXPECT_EQ(p.RunnerGroupID, 1);
  EXPECT_EQ(p.Labels, List<std::string>(std::vector<std::string>{"skeldrin"}));
  // No watchRepos is given: the list comes from the pool's repository target.
  EXPECT_EQ(p.WatchRepos, List<std::string>(std::vector<std::string>{"acme/web"}));
  EXPECT_EQ(p.ParsedTargets,
            (std::vector<fleet::Target>{{fleet::TargetKind::Repo, "acme", "web"}}));
  // Slots are counted from 0 and named from 1, so slot 1 ends in "-2"; the middle part is the
  // target's repository name.
  EXPECT_EQ(cfg->SlotName(p, 1), hostPrefix() + "-web-2");
}

// The values differ from the defaults that FillsDefaults expects, so a key that was read and then
// overwritten by its default would show here.
TEST_F(Load, KeepsGivenValues) {
  auto path = writeFile("config.json", R"({
    "listen": "127.0.0.1:9999", "dataDir": "/srv/runners", "namePrefix": "ci",
    "pollIntervalSeconds": 30, "offlineGraceSeconds": 300,
    "pools": [{"targets": ["org:acme"], "size": 1, "labels": ["fast", "arm"],
               "runnerGroupId": 7, "watchRepos": ["acme/web"]}],
    "lanDashboard": true, "bonjour": false, "capacity": {"overcommit": true}
  })");
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->Listen, "127.0.0.1:9999");
  EXPECT_EQ(cfg->DataDir, "/srv/runners");
  EXPECT_EQ(cfg->NamePrefix, "ci");
  EXPECT_EQ(cfg->PollSeconds, 30);
  EXPECT_EQ(cfg->OfflineGrace, 300);
  EXPECT_EQ(cfg->Pools[0].Labels, List<std::string>(std::vector<std::string>{"fast", "arm"}));
  EXPECT_EQ(cfg->Pools[0].RunnerGroupID, 7);
  EXPECT_EQ(cfg->Pools[0].WatchRepos, List<std::string>(std::vector<std::string>{"acme/web"}));
  // Both sides are compared as optionals: an absent value fails here, and for bonjour below a
  // given false is told apart from an absent key.
  EXPECT_EQ(cfg->LANDashboard, true);
  EXPECT_EQ(cfg->Bonjour, false);
  EXPECT_TRUE(cfg->Overcommit());
}

TEST_F(Load, ListenConfinedToLoopbackWhenTheDashboardIsOff) {
  struct Case {
    std::string listen;  // empty: key absent
    std::string lan;     // "true", "false" or empty for absent
    std::string want;    // loaded listen, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:8825", "false", "127.0.0.1:8825", true},
      {"", "false", "127.0.0.1:8825", true},
      {":9000", "false", "127.0.0.1:9000", true},
      {"[::]:9000", "false", "127.0.0.1:9000", true},
      {"localhost:9000", "false", "localhost:9000", true},
      {"127.0.0.2:9000", "false", "127.0.0.2:9000", true},
      {"[::1]:9000", "false", "[::1]:9000", true},
      {"0.0.0.0:8825", "true", "0.0.0.0:8825", true},
      {"0.0.0.0:8825", "", "0.0.0.0:8825", true},
      {"0.0.0.0", "false", R"(listen "0.0.0.0": missing port in address)", false},
      {"a:b:c", "false", R"(listen "a:b:c": too many colons in address)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " lan=" + c.lan);
    // The object is left open so that the optional keys can be appended, and is closed once they
    // are in. An empty case field leaves its key out, which is how the default address gets
    // confined too.
    std::string doc = R"({"namePrefix": "ci", "pools": [{"targets": ["a/b"], "size": 1}])";
    if (!c.listen.empty()) doc += R"(, "listen": ")" + c.listen + "\"";
    if (!c.lan.empty()) doc += R"(, "lanDashboard": )" + c.lan;
    doc += "}";
    auto cfg = config::Load(writeFile("config.json", doc));
    if (c.ok) {
      ASSERT_TRUE(cfg) << cfg.error();
      EXPECT_EQ(cfg->Listen, c.want);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Text(), c.want);  // no path: the defaults' errors stand alone
    }
  }
}

// Only "~/" is expanded; any other relative folder would move with the daemon's working folder.
// serve makes the data folder private and fills it: the root and home folders are refused at
// load, before anything changes, also where a link leads to one.
TEST_F(Load, DataDirIsAFolderOfItsOwn) {
  // Three links for the cases below: two lead to folders that are refused, while "moved" leads to
  // an ordinary one. The last shows that a link as such is accepted and that DataDir keeps the
  // link's path, not the folder it leads to.
  fs::create_directory(home() / "elsewhere");
  fs::create_directory_symlink(home(), home() / "home-link");
  fs::create_directory_symlink("/", home() / "root-link");
  fs::create_directory_symlink(home() / "elsewhere", home() / "moved");
  struct Case {
    std::string dir;   // as the file holds it, JSON-escaped
    std::string want;  // the folder loaded, or the failure after "invalid config <path>: "
    bool ok;
  };
  const std::string relative = "is a relative path; give an absolute one or one beginning with ~/";
  const std::string advice = "; name a folder of its own, such as ~/.skeldrin";
  const std::string h = home().string();
  // A path beginning with ~/ is expanded and normalised, so "~/a/./b/../c/" loads as a/c under the
  // home folder and "~/a/.." is caught as the home folder itself. An absolute path keeps its
  // spelling: "/etc/ssl/" loads with its slash, and a refusal quotes the home folder with the
  // slash it was given.
  const std::vector<Case> cases = {
      {"~/runners", (home() / "runners").string(), true},
      {"~/a/./b/../c/", (home() / "a/c").string(), true},
      {"/abs/path", "/abs/path", true},
      {"~/moved", (home() / "moved").string(), true},
      {"/var/lib/skeldrin", "/var/lib/skeldrin", true},
      {"~", R"(dataDir "~" )" + relative, false},
      {"~bob/runners", R"(dataDir "~bob/runners" )" + relative, false},
      {"runners", R"(dataDir "runners" )" + relative, false},
      {"./runners", R"(dataDir "./runners" )" + relative, false},
      {"~/", R"(dataDir ")" + h + R"(" is the home folder itself)" + advice, false},
      {"~/a/..", R"(dataDir ")" + h + R"(" is the home folder itself)" + advice, false},
      {h + "/", R"(dataDir ")" + h + R"(/" is the home folder itself)" + advice, false},
      {"/", R"(dataDir "/" is the root folder)" + advice, false},
      {"//", R"(dataDir "//" is the root folder)" + advice, false},
      {home().parent_path().string(),
       R"(dataDir ")" + home().parent_path().string() +
           R"(" is a folder that holds the home folder)" + advice,
       false},
      // A folder of the system is judged by serve, by what it holds.
      {"/usr", "/usr", true},
      {"/etc/ssl/", "/etc/ssl/", true},
      {"~/home-link",
       R"(dataDir ")" + h + R"(/home-link" leads to )" + h + ", the home folder itself" + advice,
       false},
      {"~/root-link/", R"(dataDir ")" + h + R"(/root-link" leads to /, the root folder)" + advice,
       false},
      // The system's calls would stop at the NUL and fill the folder before it.
      {R"(~/data\u0000/x)", R"(dataDir ")" + h + R"(/data\x00/x" holds a NUL character)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    fs::path path =
        writeFile("config.json", R"({"namePrefix": "ci", "dataDir": ")" + c.dir +
                                     R"(", "pools": [{"targets": ["a/b"], "size": 1}]})");
    auto cfg = config::Load(path);
    if (c.ok) {
      ASSERT_TRUE(cfg) << cfg.error();
      EXPECT_EQ(cfg->DataDir, c.want);
    } else {
      ASSERT_FALSE(cfg) << cfg->DataDir;
      EXPECT_EQ(cfg.error().Text(), "invalid config " + path.string() + ": " + c.want);
    }
  }
}

TEST_F(Load, RefusesWhatTheModelDoesNotDefine) {
  // Stands in the broken documents as the secret. The check at the end of the loop looks for its
  // first eight characters, so a message that quotes even part of it fails.
  const std::string token = "Zq8xV3mN5pL1sK7tR2wY9bC4dF6gH0jA";
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // after "parse config <path>: "
  };
  // Columns count from 1 and name the byte at which reading stopped. In the token without its
  // opening quote, the brace, the quoted key, the colon and the space take 15 columns, so the
  // token's first letter is column 16. When the offending byte is a line feed, the position is
  // already on the next line, at column 0. A key inside a pool is given by its dotted path,
  // without the pool's index.
  const std::vector<Case> cases = {
      {"misspelt top-level key", R"({"pollInterval": 15, "pools": []})",
       R"(json: unknown field "pollInterval")"},
      {"extra key inside capacity", R"({"capacity": {"memoryPerSlotGB": 4, "cores": 2}})",
       R"(json: unknown field "cores")"},
      {"extra key inside a pool", R"({"pools": [{"targets": ["a/b"], "sizes": 1}]})",
       R"(json: unknown field "sizes")"},
      {"in-memory field is not a key", R"({"pools": [{"ParsedTargets": []}]})",
       R"(json: unknown field "ParsedTargets")"},
      {"keys are matched exactly", R"({"Listen": ""})", R"(json: unknown field "Listen")"},
      {"the first problem in the file wins", R"({"size": 1, "pollIntervalSeconds": "x"})",
       R"(json: unknown field "size")"},
      {"wrong type", R"({"pollIntervalSeconds": "15"})",
       "json: cannot unmarshal string into config field pollIntervalSeconds of type integer"},
      {"fraction for an integer", R"({"pools": [{"size": 1.5}]})",
       "json: cannot unmarshal number 1.5 into config field pools.size of type integer"},
      {"object for a list", R"({"pools": {}})",
       "json: cannot unmarshal object into config field pools of type list of pools"},
      {"string for a number", R"({"capacity": {"diskPerSlotGB": "15"}})",
       "json: cannot unmarshal string into config field capacity.diskPerSlotGB of type number"},
      {"not an object", R"(["pools"])", "json: cannot unmarshal array into the config object"},
      // Bytes that are not UTF-8 reach the terminal escaped.
      {"a value that is not UTF-8", "{\"listen\": \"\xff\x1b[2J\"}",
       "line 1, column 13, key \"listen\": syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte"},
      {"a key that is not UTF-8", "{\"\xc3\x28\": 1}",
       "line 1, column 4: syntax error while parsing object key - invalid string: ill-formed "
       "UTF-8 byte; expected string literal"},
      // A broken file's error says where it broke, never what the file holds there: the admin
      // token would reach the terminal and serve's log file.
      {"a token without its closing quote",
       "{\n  \"listen\": \"127.0.0.1:8825\",\n  \"adminToken\": \"" + token +
           ",\n  \"pools\": []\n}\n",
       "line 4, column 0, key \"adminToken\": syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"a token without its opening quote", "{\"adminToken\": " + token + "\"}",
       "line 1, column 16, key \"adminToken\": syntax error while parsing value - invalid "
       "literal"},
      {"a token that runs into the next key", "{\"adminToken\": \"" + token + ", \"pools\": []}",
       "line 1, column 52, after key \"adminToken\": syntax error while parsing object - "
       "invalid literal; expected '}'"},
      {"a token inside a pool", "{\"pools\": [{\"labels\": [\"" + token + "\n\"]}]}",
       "line 2, column 0, key \"pools.labels\": syntax error while parsing value - invalid "
       "string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"a token as a number", "{\"adminToken\": 12345678901234567890123456789012}",
       "json: cannot unmarshal number into config field adminToken of type string"},
      {"the file breaks off after a key", "{\"adminToken\": ",
       "line 1, column 16, key \"adminToken\": syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = writeFile("config.json", c.doc);
    auto cfg = config::Load(path);
    ASSERT_FALSE(cfg);
    // The whole text is compared, which also covers the numeric token: its digits must be missing
    // from the message, although the fraction 1.5 for an integer field is quoted.
    EXPECT_EQ(cfg.error().Text(), "parse config " + path.string() + ": " + c.want);
    EXPECT_EQ(cfg.error().Text().find(token.substr(0, 8)), std::string::npos);
  }
}

// An empty file is a parse error, not an empty configuration. Just the prefix is checked here;
// exact positions are covered by the tables around this test.
TEST_F(Load, SyntaxErrorsAndTrailingText) {
  auto broken = writeFile("broken.json", R"({"pools": [)");
  auto cfg = config::Load(broken);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Text().starts_with("parse config " + broken.string() + ": "))
      << cfg.error();

  auto empty = writeFile("empty.json", "");
  cfg = config::Load(empty);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Text().starts_with("parse config " + empty.string() + ": "));
}

// What would crash a reader or be taken silently: a document nested too deeply to copy, anything
// after the object, and values the system or a terminal would read as something else.
TEST_F(Load, RefusesHostileInput) {
  const std::string pool = R"("pools": [{"targets": ["a/b"], "size": 1}])";
  // Repeats open n times and then close n times with nothing between them. For objects the
  // innermost key has no value, so that text is not valid JSON, but the depth is refused long
  // before the reader gets there.
  const auto deep = [](size_t n, std::string_view open, std::string_view close) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
      out += open;
    for (size_t i = 0; i < n; ++i)
      out += close;
    return out;
  };
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // the error after the path's prefix; empty: loads
  };
  // The depth limit counts the outer object. "{\"x\": " with 63 lists inside makes 64 levels and
  // is read, failing just on its unknown key. In the first case the outer object takes 10 columns
  // and is level 1, so the 64th list is level 65 and stands at column 74. With nested objects of 6
  // characters each, the 65th begins at column 6 * 64 + 1 = 385.
  const std::vector<Case> cases = {
      {"lists nested 200,000 deep", "{\"pools\": " + deep(200000, "[", "]") + "}",
       "parse config: line 1, column 74: nested more than 64 levels deep"},
      {"objects nested 200,000 deep", deep(200000, "{\"x\": ", "}"),
       "parse config: line 1, column 385: nested more than 64 levels deep"},
      {"64 levels are read", "{\"x\": " + deep(63, "[", "]") + "}",
       R"(parse config: json: unknown field "x")"},
      {"brackets in a string do not count",
       R"({"namePrefix": "ci", "pools": [{"targets": ["a/b"], "size": 1, "labels": [")" +
           std::string(100, '[') + R"(\"]"]}]})",
       ""},
      {"a second document", "{" + pool + "}\n{" + pool + "}",
       "parse config: line 2, column 1: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {"garbage after the object", "{" + pool + "}garbage",
       "parse config: line 1, column 45: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {"white space after the object", R"({"namePrefix": "ci", )" + pool + "}\n\t \n", ""},
      {"a NUL in adminToken",
       R"({"adminToken": ")" + std::string(32, 'k') + R"(\u0000x", )" + pool + "}",
       "invalid config: adminToken holds a control character (`skeldrin admin-token --rotate` "
       "replaces it)"},
      {"an escape in adminToken",
       R"({"adminToken": "\u001b[2J)" + std::string(32, 'k') + R"(", )" + pool + "}",
       "invalid config: adminToken holds a control character (`skeldrin admin-token --rotate` "
       "replaces it)"},
      {"DEL in adminToken",
       R"({"adminToken": ")" + std::string(32, 'k') + R"(\u007f", )" + pool + "}",
       "invalid config: adminToken holds a control character (`skeldrin admin-token --rotate` "
       "replaces it)"},
      {"a C1 control in adminToken",
       R"({"adminToken": ")" + std::string(32, 'k') + R"(\u009b", )" + pool + "}",
       "invalid config: adminToken holds a control character (`skeldrin admin-token --rotate` "
       "replaces it)"},
      {"a NUL in listen's host", R"({"listen": "127.0.0.1\u0000.example:8825", )" + pool + "}",
       R"(invalid config: listen "127.0.0.1\x00.example:8825" is not host:port: the host holds )"
       "a NUL character"},
      {"a right-to-left override in dataDir", R"({"dataDir": "/srv/run\u202eners", )" + pool + "}",
       "invalid config: dataDir \"/srv/run\\u202eners\" holds U+202E, a control character that "
       "cannot be typed back"},
      {"an escape in dataDir", R"({"dataDir": "/srv/\u001b[2Jrunners", )" + pool + "}",
       "invalid config: dataDir \"/srv/\\x1b[2Jrunners\" holds U+001B, a control character that "
       "cannot be typed back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = writeFile("config.json", c.doc);
    auto cfg = config::Load(path);
    if (c.want.empty()) {
      EXPECT_TRUE(cfg) << cfg.error();
      continue;
    }
    // Reports and goes on, so that the later cases still run and error() is not called on a config
    // that loaded.
    if (cfg) {
      ADD_FAILURE() << "loaded";
      continue;
    }
    std::string want = c.want;
    want.insert(want.find(':'), " " + path.string());
    EXPECT_EQ(cfg.error().Text(), want);
  }
}

// Over generated nesting, the config's reader refuses as too deep exactly the documents nested
// past its bound (those within it fail only on their unknown key).
TEST(Decode, HoldsTheNestingBoundOverGeneratedDocuments) {
  // Maps the reader's answer to an outcome: the depth message is TooDeep, and any other error
  // counts as Read, since a document within the bound has to get as far as its unknown key. The
  // text searched for contains the number 64, so it must change together with MaxNesting.
  const auto read = [](const std::string& text) {
    auto cfg = Decode(text, "config.json");
    if (!cfg) {
      return cfg.error().Text().find("nested more than 64 levels deep") != std::string::npos
                 ? testsupport::json::Outcome::TooDeep
                 : testsupport::json::Outcome::Read;
    }
    return testsupport::json::Outcome::Other;  // "x" is no key of the config
  };
  constexpr uint64_t kSeed = 105;
  const auto failure = testsupport::json::HoldsNestingBound(read, MaxNesting, kSeed, 200);
  EXPECT_FALSE(failure) << *failure;
}

// A null key takes the same default as a missing one, both at the top level and inside a pool.
TEST_F(Load, NullIsAbsent) {
  auto cfg = config::Load(writeFile("config.json", R"({
    "listen": null, "lanDashboard": null, "capacity": null, "bonjour": null,
    "namePrefix": "ci", "allowedHosts": null,
    "pools": [{"targets": ["a/b"], "size": 1, "labels": null, "watchRepos": null}]
  })"));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->Listen, "0.0.0.0:8825");
  EXPECT_FALSE(cfg->LANDashboard.has_value());
  EXPECT_FALSE(cfg->Capacity.has_value());
  EXPECT_EQ(cfg->Pools[0].Labels, List<std::string>(std::vector<std::string>{"skeldrin"}));

  // A file that is just null gets through parsing as an empty configuration, and it is validation
  // that refuses it for having no pools. Hence the prefix "invalid config" and not "parse config".
  auto whole = writeFile("null.json", "null");
  cfg = config::Load(whole);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(),
            "invalid config " + whole.string() + ": at least one pool is required");
}

// Validation gathers its failures instead of stopping at the first, one to a line, with the
// top-level settings before the pools. Each value lies one step outside its range: 4 below 5, 29
// below 30, 33 above 32.
TEST_F(Load, ValidationFailureNamesThePathAndEveryProblem) {
  auto path = writeFile("config.json", R"({"namePrefix": "ci", "pollIntervalSeconds": 4,
    "offlineGraceSeconds": 29, "pools": [{"targets": ["a/b"], "size": 33}]})");
  auto cfg = config::Load(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "invalid config " + path.string() +
                                    ": pollIntervalSeconds 4 must be >= 5\n"
                                    "offlineGraceSeconds 29 must be >= 30\n"
                                    "pools[0]: size 33 must be between 1 and 32");
}

// A file that already holds a name GitHub cannot hold fails to load and names it, wherever the
// name stands.
TEST_F(Load, RefusesTargetsGitHubCannotName) {
  // Names that would do harm further on if they were accepted: parts that climb out of a folder,
  // text that reads as a command's flag, a query and fragment for a URL, an embedded newline, and
  // a Cyrillic letter that looks like the Latin a.
  const std::vector<std::string> hostile = {
      "../..",       "--token=x/y", "acme/web?x=1#f", "acme\n--force/web",
      "org:--force", "acme/..",     "\u0430cme/web",
  };
  const std::vector<std::string> fields = {"targets", "watchRepos", "publicTargets", "target"};
  for (const std::string& field : fields) {
    for (const std::string& h : hostile) {
      SCOPED_TRACE(field + " " + base::Quote(h));
      // The pool starts out valid, so that the bad name is its one fault. The legacy target key
      // holds a plain string and takes the place of the list; the other fields hold a list of one.
      nlohmann::json pool = {{"targets", {"acme/web"}}, {"size", 1}};
      if (field == "target") {
        pool.erase("targets");
        pool["target"] = h;
      } else if (field == "targets") {
        pool["targets"] = {h};
      } else {
        pool[field] = {h};
      }
      auto path = writeFile("config.json", nlohmann::json{{"pools", {pool}}}.dump());
      auto cfg = config::Load(path);
      ASSERT_FALSE(cfg) << "loaded " << cfg->Pools[0].Targets.size() << " targets";
      // The failure has to name the pool's place and show the name in its quoted form.
      EXPECT_THAT(cfg.error().Text(),
                  ::testing::StartsWith("invalid config " + path.string() + ": pools[0]: "));
      EXPECT_THAT(cfg.error().Text(), ::testing::HasSubstr(base::Quote(h)));
    }
  }
}

// The path is named once, with the command that writes the file, which pastes back as it reads.
TEST_F(Load, MissingFile) {
  auto elsewhere = home() / "my nope" / "config.json";
  auto usual = DefaultPath();
  ASSERT_TRUE(usual);
  // The folder "my nope" has a space, so the suggested command must quote the path to paste back
  // as one argument. For the usual path the command needs no flag at all.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {*usual, "no config at " + *usual + ": run `skeldrin setup` to write one"},
      {elsewhere, "no config at " + elsewhere.string() + ": run `skeldrin setup --config '" +
                      elsewhere.string() + "'` to write one"},
      // A relative path that begins with a dash goes with the flag, or it would read as a flag.
      {"-my cfg/config.json",
       "no config at -my cfg/config.json: run `skeldrin setup --config='-my cfg/config.json'` to "
       "write one"},
  };
  for (const auto& [path, want] : cases) {
    auto cfg = config::Load(path);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), want);
    // The friendly text must not hide the cause: callers can still recognise a missing file by
    // ErrNotExist.
    EXPECT_TRUE(base::Is(cfg.error(), base::ErrNotExist));
  }
}

TEST_F(Load, TightensGroupAndWorldAccess) {
  // The group's and the world's bits are cleared and the owner's are left alone, so 0400 does not
  // gain write access and 0700 keeps its execute bit.
  const std::vector<std::pair<mode_t, mode_t>> cases = {
      {0644, 0600}, {0640, 0600}, {0604, 0600}, {0660, 0600},
      {0600, 0600}, {0400, 0400}, {0700, 0700},
  };
  for (const auto& [before, after] : cases) {
    auto path = writeFile("config.json", kMinimal, before);
    // Makes sure that the file really starts with the mode of the case; otherwise an umask could
    // have tightened it already and the check after loading would prove nothing.
    ASSERT_EQ(modeOf(path), before);
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(modeOf(path), after) << std::oct << before;
  }
  // Tightened before reading: a file that then fails to load is still restricted.
  auto bad = writeFile("bad.json", "{", 0666);
  EXPECT_FALSE(config::Load(bad));
  EXPECT_EQ(modeOf(bad), 0600u);
}

// Only a regular file, reached through a link or not, is tightened and read; a FIFO or device
// named as the configuration is refused without waiting on it or changing its mode.
TEST_F(Load, ReadsOnlyARegularFileOfBoundedSize) {
  auto target = writeFile("real.json", kMinimal, 0644);
  const fs::path link = home() / "link.json";
  fs::create_symlink(target, link);
  const fs::path fifo = home() / "fifo.json";
  // Nothing writes to this FIFO, so a loader that opened it for reading in the ordinary blocking
  // way would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path dir = home() / "dir.json";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  // One byte over the limit. The file starts at 0644 and is expected at 0600 afterwards, so the
  // mode is tightened even when the size is then refused.
  auto big = writeFile("big.json", std::string(MaxFileSize + 1, ' '), 0644);

  // A null device of our own where we may make one (as root), so a fault could never change the
  // system's /dev/null; without that right the system's cannot be changed either.
  fs::path device = home() / "null.json";
  if (::mknod(device.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0) device = "/dev/null";
  // Taken before loading and compared afterwards, because the mode depends on which of the two
  // devices is used and, for one made here, on the umask.
  const mode_t deviceMode = modeOf(device);
  struct Case {
    std::string name;
    fs::path path;
    std::string want;  // the error text; empty: loads
    mode_t mode;       // the mode afterwards
  };
  // The FIFO, the directory and the device must keep their modes; the link's case expects the mode
  // of the file it leads to.
  const Case cases[] = {
      {"a link to a regular file", link, "", 0600},
      {"a directory", dir, "read config: " + dir.string() + " is a directory, not a regular file",
       0755},
      {"a character device", device,
       "read config: " + device.string() + " is a character device, not a regular file",
       deviceMode},
      {"a file above the size limit", big, "read config: " + big.string() + " is larger than 4 MiB",
       0600},
      {"a FIFO", fifo, "read config: " + fifo.string() + " is a named pipe, not a regular file",
       0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config::Load(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(cfg) << cfg.error();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().Text(), c.want);
    }
    EXPECT_EQ(modeOf(c.path), c.mode);
  }
  // The link is followed and kept: its target was tightened.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(modeOf(target), 0600u);

  // A file of exactly the limit is read.
  auto atLimit =
      writeFile("limit.json", kMinimal + std::string(MaxFileSize - kMinimal.size(), ' '));
  auto cfg = config::Load(atLimit);
  EXPECT_TRUE(cfg) << cfg.error();
}

TEST_F(Load, DefaultPaths) {
  auto dir = DefaultDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (home() / ".skeldrin").string());
  auto path = DefaultPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (home() / ".skeldrin" / "config.json").string());
  auto logs = DefaultLogDir();
  ASSERT_TRUE(logs);
  EXPECT_EQ(*logs, (home() / ".skeldrin" / "logs").string());

  ::setenv("HOME", "", 1);
  // An empty HOME counts as undefined, so there is no default path to give rather than one that
  // begins at the root.
  auto none = DefaultPath();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "$HOME is not defined");
  auto cfg = config::Load(writeFile("config.json", kMinimal));
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "$HOME is not defined");  // the default data dir needs it
}

// A folder's name is a word of some script: only what cannot be typed back from what is shown is
// refused, in the part of the path the user wrote; the default folder is the system's choice and
// is not judged at all.
TEST_F(Load, RealNamesAreNotRefused) {
  // Without a value the dataDir key is left out and the default folder applies. dump() writes a
  // newline and other characters below U+0020 as escapes, so they pass the parser and it is the
  // check on dataDir that refuses them.
  const auto load = [&](const std::optional<std::string>& dataDir) {
    nlohmann::json doc = {{"namePrefix", "ci"},
                          {"pools", {{{"targets", {"acme/web"}}, {"size", 1}}}}};
    if (dataDir) doc["dataDir"] = *dataDir;
    return config::Load(writeFile("config.json", doc.dump()));
  };
  // The end of the expected refusal: the quoted folder and the character's code in at least four
  // hex digits, so a newline is shown as U+000A.
  const auto refusal = [](const std::string& dir, int32_t r) {
    return fmt::format("dataDir {} holds U+{:04X}, a control character that cannot be typed back",
                       base::Quote(dir), r);
  };
  struct Case {
    std::string name;
    std::string dir;  // under "~/"
    int32_t refused;  // 0: loads
  };
  // The dividing line is whether a character belongs to writing words. Joiners, the soft hyphen
  // and the direction marks load; the embeddings, overrides and isolates that reorder the text
  // around them are refused, as are control characters.
  const std::vector<Case> cases = {
      {"Persian with a zero-width non-joiner", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",
       0},
      {"Devanagari with a zero-width joiner", "\u0915\u094d\u200d\u0937", 0},
      {"an emoji sequence", "ci-\U0001F469\u200d\U0001F4BB", 0},
      {"Thai with a zero-width space", "\u0e44\u0e17\u0e22\u200b\u0e04\u0e33", 0},
      {"a soft hyphen", "run\u00adners", 0},
      {"a right-to-left mark", "\u05d3\u05d0\u05d8\u05d4\u200f", 0},
      {"a right-to-left override", "run\u202eners", 0x202E},
      {"a left-to-right embedding", "run\u202aners", 0x202A},
      {"a right-to-left isolate", "run\u2067ners", 0x2067},
      {"a pop directional isolate", "run\u2069ners", 0x2069},
      {"a newline", "run\nners", 0x0A},
      {"DEL", "run\x7fners", 0x7F},
      {"a C1 control", "run\u0085ners", 0x85},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = load("~/" + c.dir);
    if (c.refused == 0) {
      ASSERT_TRUE(cfg) << cfg.error();
      EXPECT_EQ(cfg->DataDir, (home() / c.dir).string());
    } else {
      ASSERT_FALSE(cfg);
      // The quoted folder is the expanded one, not the "~/" form that was written.
      EXPECT_THAT(cfg.error().Text(),
                  ::testing::EndsWith(refusal((home() / c.dir).string(), c.refused)));
    }
  }

  // Homes whose names the user did not choose: the default folder, and what the user wrote below
  // the home folder, load.
  const std::string oldHome = std::getenv("HOME");
  // The second home holds a newline and a right-to-left override, both refused in the table above,
  // yet the folders below it load. That holds even when the home is written out as an absolute
  // path, so the check must leave out the part of the path that is the home folder.
  for (const std::string odd :
       {"\u0633\u0627\u0631\u0627\u200c\u062c\u0627\u0646", "ann\n\u202e"}) {
    SCOPED_TRACE(base::Quote(odd));
    const fs::path h = fs::path(oldHome) / odd;
    fs::create_directory(h);
    ASSERT_EQ(::setenv("HOME", h.c_str(), 1), 0);
    auto byDefault = load(std::nullopt);
    auto below = load("~/runners");
    auto absolute = load((h / "runners").string());
    // HOME is put back before the first ASSERT, since a failed one leaves the test at once and
    // would skip the restoring.
    ASSERT_EQ(::setenv("HOME", oldHome.c_str(), 1), 0);
    ASSERT_TRUE(byDefault) << byDefault.error();
    EXPECT_EQ(byDefault->DataDir, (h / ".skeldrin").string());
    ASSERT_TRUE(below) << below.error();
    EXPECT_EQ(below->DataDir, (h / "runners").string());
    EXPECT_TRUE(absolute) << absolute.error();
  }

  // Generated names: letters of many scripts, joiners among them, load; one steering character
  // anywhere in them is refused.
  const std::vector<std::string> letters = {
      "a",      "Z",          "\u00e9",     "\u00df", "\u03bb", "\u0416", "\u0561", "\u05d0",
      "\u0628", "\u067e",     "\u06cc",     "\u0915", "\u094d", "\u0937", "\u0995", "\u09cd",
      "\u0b95", "\u0e01",     "\u0e31",     "\u10d0", "\u1100", "\u1161", "\u3042", "\u4e2d",
      "\uac00", "\U0001F469", "\U0001F3FD", "\u0301", "-",      "_",      " ",      "1",
      "\u200c", "\u200d",     "\u200b",     "\u00ad", "\u200e", "\u200f"};
  // Each of these must be refused wherever it stands in a name: sample control characters from
  // both ranges and DEL, then the direction embeddings, overrides and isolates with the characters
  // that end them.
  const int32_t steering[] = {0x01,   0x09,   0x0A,   0x1B,   0x7F,   0x85,   0x9B,   0x202A,
                              0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  // UTF-8 for one character up to U+FFFF, which covers the steering list; there is no four-byte
  // form. U+0085 becomes C2 85 and U+202E becomes E2 80 AE.
  const auto encode = [](int32_t r) {
    std::string out;
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
    return out;
  };
  // What is wrong with how the name loads; empty when nothing is.
  const auto judge = [&](const std::vector<std::string>& parts, int32_t r) -> std::string {
    std::string name;
    for (const auto& p : parts)
      name += p;
    auto cfg = load("~/" + name);
    const std::string full = (home() / name).string();
    if (r == 0) {
      if (!cfg) return "refused: " + cfg.error().Text();
      return cfg->DataDir == full ? "" : "loaded as " + cfg->DataDir;
    }
    if (cfg) return "loaded";
    const std::string want = refusal(full, r);
    const std::string got = cfg.error().Text();
    return got.ends_with(want) ? "" : "refused with " + got;
  };
  const uint64_t seed = 85;
  // The standard fixes this generator's output, and the code takes remainders of it directly. A
  // library's distributions could give other names for the same seed.
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 300; ++i) {
    // The leading "n" stays in place: the steering character goes in after it and the shrinking
    // below starts at index 1. Without it a name could shrink to nothing, and "~/" is refused as
    // the home folder itself, whatever the characters.
    std::vector<std::string> parts = {"n"};
    const size_t n = 1 + rng() % 12;
    for (size_t k = 0; k < n; ++k)
      parts.push_back(letters[rng() % letters.size()]);
    int32_t r = 0;
    // About half the names get one steering character; the others check that ordinary letters and
    // joiners load in any mixture.
    if (rng() % 2 == 0) {
      r = steering[rng() % std::size(steering)];
      // The position runs from 1 to the current size, so the character can also land at the very
      // end of the name.
      parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(1 + rng() % parts.size()),
                   encode(r));
    }
    std::string why = judge(parts, r);
    if (why.empty()) continue;
    // The fewest characters that still fail.
    for (size_t k = 1; k < parts.size();) {
      auto fewer = parts;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(k));
      // Dropping the steering character itself lets the name load, which judge reports as
      // "loaded". When the failure being traced is a wrong refusal, that result is not accepted,
      // or the shrinking would drift to a different failure.
      if (std::string w = judge(fewer, r);
          !w.empty() && (r == 0 || w != "loaded" || why == "loaded")) {
        parts = std::move(fewer);
        why = std::move(w);
      } else {
        ++k;
      }
    }
    std::string name;
    for (const auto& p : parts)
      name += p;
    // Ends the test at the first failing name, shown quoted so that invisible characters can be
    // read.
    FAIL() << "seed " << seed << ", smallest failing name " << base::Quote(name) << ": " << why;
  }
}

}  // namespace
}  // namespace skeldrin::config
