// The config's folder is judged like the data folder by every command that reads or writes the
// config or its admin token: a folder another user could change, or one that holds another
// user's entry, is refused with the folder, the fault and the fix, and left as it was.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/skeldrin/testutil.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/testutil.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"

namespace skeldrin::cmd {
namespace {

namespace fs = std::filesystem;
namespace process = testsupport::process;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using World = base::testutil::World;

// Apart from the helpers of the other tests built in the same unit.
namespace configdir {

// The built program where World's users reach it.
constexpr const char* kProgram = "/tmp/.world-skeldrin-config";
constexpr const char* kToken = "ghp_configFolderCheck42";

// A command as the user runs it; makes: it writes a config where there is none, and so makes a
// missing folder.
struct Command {
  std::vector<std::string> args;
  bool makes;
};

// Every command that reads or writes the config or its token, each with the default config.
const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {{"serve"}, false},
      {{"admin-token"}, false},
      {{"admin-token", "--rotate"}, false},
      {{"setup", "--force", "--target", "acme/web", "--size", "1", "--overcommit", "--token-stdin"},
       true},
      {{"capacity", "--json"}, false},
      {{"status"}, false},
      {{"drain"}, false},
      {{"resume"}, false},
  };
  return all;
}

// A command's run as ann with the home home: the refusal's text, or empty when it went past the
// config's folder. serve is stopped once it has started.
struct Ran {
  std::optional<int> code;  // none: serve started
  std::string err;
};

Ran runAs(const Command& c, const fs::path& home, const std::string& githubURL) {
  std::vector<std::string> args = {"--reuid=" + std::to_string(World::kAnn),
                                   "--regid=" + std::to_string(World::kAnn), "--init-groups",
                                   kProgram};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const process::Options opts{
      .env = {"HOME=" + home.string(), "SKELDRIN_ISOLATED_STORE=1",
              "SKELDRIN_GITHUB_TOKEN=" + std::string(kToken), "SKELDRIN_GITHUB_API=" + githubURL,
              "SKELDRIN_DNSSD=" + (home / "no-dns-sd").string()},
      .input = std::string(kToken) + "\n"};
  process::Child child(process::FindProgram("setpriv").value_or("setpriv"), args, opts);
  if (c.args.front() != "serve") {
    auto code = child.Wait(120s);
    return {code.value_or(-1), child.Err()};
  }
  EXPECT_TRUE(process::Eventually(
      [&] {
        return child.Err().find("skeldrin starting") != std::string::npos ||
               process::Ended(child.PID());
      },
      60s));
  if (child.Err().find("skeldrin starting") != std::string::npos) {
    child.Signal(SIGTERM);
    EXPECT_TRUE(child.Wait(60s));
    return {std::nullopt, child.Err()};
  }
  auto code = child.Wait(60s);
  return {code.value_or(-1), child.Err()};
}

// The config ann keeps in the home home, whose daemon nobody answers for; its data lie apart
// from it, so that serve's own judgement of the data folder stays out of the way.
std::string configText(const fs::path& home) {
  return nlohmann::json{{"listen", "127.0.0.1:" + std::to_string(process::UnusedPort())},
                        {"dataDir", (home / "data").string()},
                        {"pools", {{{"targets", {"acme/web"}}, {"size", 1}}}}}
      .dump();
}

void writeAs(const fs::path& path, const std::string& text, uid_t uid) {
  ASSERT_TRUE(base::WriteFileAtomic(path, text, {.mode = 0600}));
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
}

// The fix a refusal of the folder dir tells after its fault.
std::string openFix(const fs::path& dir) {
  return fmt::format("; make it yours alone with `{}`, or use a folder of your own",
                     base::ShellCommand({"chmod", "700", dir.string()}));
}

// The shape the config's folder ~/.skeldrin has, made below home (ann's, 0700); none leaves it
// missing. The config is in it unless the folder is missing or not ann's to write.
struct Shape {
  std::string name;
  std::function<void(const fs::path& home)> make;
  std::string refusal;  // "{dir}" is the folder; empty: every command goes past it
};

// Enters World with the built program and a GitHub that knows ann's repository and token; false
// where the test body is not to run (outside World, or when World could not be made).
bool enterWorld(testsupport::FakeGitHub& gh) {
  if (!testing::EnterWorld(kProgram)) return false;
  EXPECT_TRUE(gh.Start());
  gh.SetRepo("acme/web", {.isPrivate = true});
  gh.SetAcceptedTokens({kToken});
  return !::testing::Test::HasFailure();
}

fs::path homeFor(const std::string& name) {
  const fs::path home = fs::path("/tmp") / name;
  fs::create_directories(home);
  EXPECT_EQ(::chown(home.c_str(), World::kAnn, World::kAnnGroup), 0);
  EXPECT_EQ(::chmod(home.c_str(), 0700), 0);
  return home;
}

// Every command either goes past the folder, as it goes with a private one, or refuses it with
// one sentence, and then changes nothing in it.
void expectEveryCommand(const Shape& s, testsupport::FakeGitHub& gh, int& n) {
  for (const Command& c : commands()) {
    SCOPED_TRACE(base::FormatList(c.args));
    const fs::path home = homeFor(fmt::format("home{}", n++));
    s.make(home);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path dir = home / ".skeldrin";
    std::string want = s.refusal;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.string());
    if (auto at = want.find("{fix}"); at != std::string::npos) {
      want.replace(at, 5, openFix(dir));
    }
    std::vector<fs::path> kept = {home, dir};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      kept.push_back(e.path());
    const std::string before = base::testutil::StateOf(kept);
    const Ran r = runAs(c, home, gh.URL());
    if (!want.empty()) {
      EXPECT_EQ(r.code, std::optional(1)) << r.err;
      EXPECT_THAT(r.err, HasSubstr(want));
      EXPECT_EQ(base::testutil::StateOf(kept), before) << "a refusal changed the folder";
      continue;
    }
    EXPECT_THAT(r.err, Not(HasSubstr("config dir:")));
    const bool missing = before.find(dir.string() + " missing") != std::string::npos;
    if (missing && c.makes) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << "the folder made";
      EXPECT_EQ(st.st_uid, World::kAnn);
    } else if (missing) {
      EXPECT_FALSE(fs::exists(dir)) << "a reader made the folder";
    }
    if (c.args.front() == "serve" && !missing) {
      EXPECT_EQ(r.code, std::nullopt) << "serve did not start:\n" << r.err;
    }
    if (c.args.front() == "admin-token" && !missing) {
      EXPECT_EQ(r.code, std::optional(0)) << r.err;
    }
    if (c.args.front() == "setup") {
      EXPECT_EQ(r.code, std::optional(0)) << r.err;
    }
  }
}

// The config's folder ~/.skeldrin in the shapes a user or another user may leave it.
TEST(ConfigDirRule, EveryCommandJudgesTheConfigFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users and a mount namespace need root";
  testsupport::FakeGitHub gh;
  if (!enterWorld(gh)) return;
  const uid_t ann = World::kAnn, bob = World::kBob;
  // ~/.skeldrin with owner, group and mode, holding ann's config and, when named, bob's file.
  const auto folder = [&](uid_t owner, gid_t group, mode_t mode, std::string bobs = "") {
    return [=](const fs::path& home) {
      const fs::path dir = home / ".skeldrin";
      fs::create_directory(dir);
      writeAs(dir / "config.json", configText(home), ann);
      if (!bobs.empty()) writeAs(dir / bobs, "theirs", bob);
      ASSERT_EQ(::chown(dir.c_str(), owner, group), 0);
      ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    };
  };
  // ~/.skeldrin a link, of owner, to a private folder of ann's that holds the config.
  const auto linked = [&](uid_t owner) {
    return [=](const fs::path& home) {
      const fs::path real = home / "elsewhere";
      folder(ann, World::kAnnGroup, 0700)(home);
      fs::rename(home / ".skeldrin", real);
      fs::create_symlink(real, home / ".skeldrin");
      ASSERT_EQ(::lchown((home / ".skeldrin").c_str(), owner, owner), 0);
    };
  };
  const std::vector<Shape> shapes = {
      {"private", folder(ann, World::kAnnGroup, 0700), ""},
      {"missing", [](const fs::path&) {}, ""},
      {"0775 of ann's own group (umask 002)", folder(ann, World::kAnnGroup, 0775), ""},
      {"0770 of carl's own group", folder(ann, World::kShared, 0770),
       "{dir} is open for other users to write (mode 0770){fix}"},
      {"0777", folder(ann, World::kAnnGroup, 0777),
       "{dir} is open for other users to write (mode 0777){fix}"},
      {"1777", folder(ann, World::kAnnGroup, 01777),
       "{dir} is open for other users to write (mode 1777){fix}"},
      {"bob's", folder(bob, World::kBobGroup, 0777),
       "{dir} belongs to another user (uid 4343); use a folder of your own"},
      {"0750 of team, holding only ann's config", folder(ann, World::kTeam, 0750), ""},
      {"0750 of team, holding bob's notes", folder(ann, World::kTeam, 0750, "notes"), ""},
      {"0750 of team, holding bob's lock", folder(ann, World::kTeam, 0750, "config.json.lock"),
       "{dir} holds \"config.json.lock\", which belongs to another user (uid 4343); remove it, "
       "or use a folder of your own"},
      {"0700, holding bob's copy of the config",
       folder(ann, World::kAnnGroup, 0700, ".config.json.tmp-evil"),
       "{dir} holds \".config.json.tmp-evil\", which belongs to another user (uid 4343); remove "
       "it, or use a folder of your own"},
      {"a link of ann's to her private folder", linked(ann), ""},
      {"a link of bob's", linked(bob),
       "{dir} is a symbolic link of another user (uid 4343); name the folder itself"},
  };
  int n = 0;
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    expectEveryCommand(s, gh, n);
  }
}

// A config named with --config is judged by its own folder, and a linked config also by the
// folder its file lies in.
TEST(ConfigDirRule, AConfigElsewhereIsJudgedByItsFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users and a mount namespace need root";
  testsupport::FakeGitHub gh;
  if (!enterWorld(gh)) return;
  struct Case {
    std::string name;
    bool linked;  // config.json in ann's private folder links to the shared folder's file
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"in a folder of team's to write", false,
       "{shared} is open for other users to write (mode 0770){fix}"},
      {"linked into a folder of team's to write", true,
       "{shared} is open for other users to write (mode 0770){fix}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"serve"},
             {"admin-token"},
             {"setup", "--force", "--size", "1", "--overcommit", "--token-stdin"}}) {
      SCOPED_TRACE(c.name + ", " + base::FormatList(args));
      const fs::path home = homeFor(fmt::format("else{}", n++));
      const fs::path shared = home / "shared";
      fs::create_directory(shared);
      writeAs(shared / "config.json", configText(home), World::kAnn);
      ASSERT_EQ(::chown(shared.c_str(), World::kAnn, World::kTeam), 0);
      ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
      fs::path config = shared / "config.json";
      if (c.linked) {
        const fs::path mine = home / "mine";
        fs::create_directory(mine);
        ASSERT_EQ(::chown(mine.c_str(), World::kAnn, World::kAnnGroup), 0);
        config = mine / "config.json";
        fs::create_symlink(shared / "config.json", config);
        ASSERT_EQ(::lchown(config.c_str(), World::kAnn, World::kAnn), 0);
      }
      std::string want = c.refusal;
      want.replace(want.find("{shared}"), 8, shared.string());
      want.replace(want.find("{fix}"), 5, openFix(shared));
      Command cmd{args, true};
      cmd.args.insert(cmd.args.begin() + 1, {"--config", config.string()});
      const std::string before = base::testutil::StateOf({shared, shared / "config.json"});
      const Ran r = runAs(cmd, home, gh.URL());
      EXPECT_EQ(r.code, std::optional(1)) << r.err;
      EXPECT_THAT(r.err, HasSubstr("config dir: " + want));
      EXPECT_EQ(base::testutil::StateOf({shared, shared / "config.json"}), before);
    }
  }
}

// Over generated folders, a folder another user could change is refused by every command, and a
// refusal changes nothing in it.
TEST(ConfigDirRule, GeneratedFoldersOthersCanChangeAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users and a mount namespace need root";
  testsupport::FakeGitHub gh;
  if (!enterWorld(gh)) return;
  const uint64_t seed = 10271;
  std::mt19937_64 rng(seed);
  const auto pick = [&](const auto& from) { return from[rng() % std::size(from)]; };
  const uid_t owners[] = {World::kAnn, World::kAnn, World::kBob, 0};
  const gid_t groups[] = {World::kAnnGroup, World::kAnnOnly, World::kTeam,
                          World::kShared,   World::kStaff,   World::kUnnamedGroup};
  const mode_t modes[] = {0700, 0750, 0755, 0770, 0775, 0777, 01777, 02770, 0730, 0702};
  for (int i = 0; i < 24; ++i) {
    const uid_t owner = pick(owners);
    const gid_t group = pick(groups);
    const mode_t mode = pick(modes);
    const Command& c = pick(commands());
    const bool othersChange = owner != World::kAnn || (mode & 0002) != 0 ||
                              ((mode & 0020) != 0 && World::HoldsOthers(group));
    const std::string layout = fmt::format("seed {}, case {}: {} on a folder {}:{} {:04o}", seed, i,
                                           base::FormatList(c.args), owner, group, mode);
    const fs::path home = homeFor(fmt::format("gen{}", i));
    const fs::path dir = home / ".skeldrin";
    fs::create_directory(dir);
    writeAs(dir / "config.json", configText(home), World::kAnn);
    ASSERT_EQ(::chown(dir.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    const std::vector<fs::path> kept = {dir, dir / "config.json"};
    const std::string before = base::testutil::StateOf(kept);
    const Ran r = runAs(c, home, gh.URL());
    if (othersChange) {
      EXPECT_EQ(r.code, std::optional(1)) << layout << "\n" << r.err;
      EXPECT_THAT(r.err, HasSubstr("config dir: " + dir.string())) << layout;
    }
    if (r.err.find("config dir:") != std::string::npos) {
      EXPECT_EQ(base::testutil::StateOf(kept), before) << layout << ": a refusal changed it";
    }
  }
}

}  // namespace configdir
}  // namespace
}  // namespace skeldrin::cmd
