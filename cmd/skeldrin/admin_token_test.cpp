#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/testutil.h"
#include "internal/base/file.h"
#include "internal/config/config.h"
#include "tests/support/process/process.h"

namespace skeldrin::cmd {
namespace {

using testing::readFile;
using testing::writeFile;

using ::testing::MatchesRegex;
using testing::RunMain;
using ::testing::StartsWith;
using testing::TempHome;

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

const std::string kAdminToken(40, 'k');

// Keys deliberately out of order, nested objects included, to show what is sorted and what stays.
std::string configWith(const std::string& tokenEntry) {
  return "{\"pools\":[{\"targets\":[\"acme/web\"],\"size\":2,\"labels\":[]}],\n" + tokenEntry +
         "\"namePrefix\":\"test\",\"capacity\":{\"reservedDiskGB\":20,\"memoryPerSlotGB\":4.5},"
         // A port nothing serves on, so no daemon answers there.
         "\"listen\":\"127.0.0.1:1\"}\n";
}

std::string rewritten(const std::string& token) {
  return "{\n"
         "  \"adminToken\": \"" +
         token +
         "\",\n"
         "  \"capacity\": {\n"
         "    \"reservedDiskGB\": 20,\n"
         "    \"memoryPerSlotGB\": 4.5\n"
         "  },\n"
         "  \"listen\": \"127.0.0.1:1\",\n"
         "  \"namePrefix\": \"test\",\n"
         "  \"pools\": [\n"
         "    {\n"
         "      \"targets\": [\n"
         "        \"acme/web\"\n"
         "      ],\n"
         "      \"size\": 2,\n"
         "      \"labels\": []\n"
         "    }\n"
         "  ]\n"
         "}\n";
}

TEST(AdminToken, PrintsAnExistingTokenAndChangesNothing) {
  TempHome home;
  const std::string text = configWith("\"adminToken\":\"" + kAdminToken + "\",");
  writeFile(home.ConfigPath(), text, 0600);
  auto o = RunMain({"admin-token"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, kAdminToken + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(readFile(home.ConfigPath()), text);
}

// A token the daemon would refuse is not printed: a control character in it would act on the
// terminal. --rotate replaces it.
TEST(AdminToken, ATokenWithAControlCharacterIsNotPrinted) {
  TempHome home;
  const std::string path = home.ConfigPath().string();
  for (const std::string& bad : {std::string("\\u001b]0;owned\\u0007"), std::string("\\u0000"),
                                 std::string("\\u009b2J"), std::string("\\r")}) {
    SCOPED_TRACE(bad);
    const std::string text = configWith("\"adminToken\":\"" + kAdminToken + bad + "\",");
    writeFile(home.ConfigPath(), text, 0600);
    auto o = RunMain({"admin-token"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("skeldrin: invalid config " + path + ": adminToken "));
    EXPECT_EQ(readFile(home.ConfigPath()), text);

    o = RunMain({"admin-token", "--rotate"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, MatchesRegex("[A-Za-z0-9_-]{43}\n"));
  }
}

TEST(AdminToken, CreatesOrRotatesWithSortedKeysAndOthersUnchanged) {
  struct Case {
    std::string name;
    std::string tokenEntry;
    Args args;
  };
  const std::vector<Case> cases = {
      {"absent", "", {"admin-token"}},
      {"null", "\"adminToken\":null,", {"admin-token"}},
      {"empty", "\"adminToken\":\"\",", {"admin-token"}},
      {"rotate", "\"adminToken\":\"" + kAdminToken + "\",", {"admin-token", "--rotate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // A readable file and a stale temporary beside it: the result is a 0600 file all the same.
    writeFile(home.ConfigPath(), configWith(c.tokenEntry), 0644);
    writeFile(home.ConfigPath().string() + ".tmp", "stale", 0644);
    auto o = RunMain(c.args);
    ASSERT_EQ(o.code, 0) << o.err;
    ASSERT_THAT(o.out, MatchesRegex("[A-Za-z0-9_-]{43}\n"));
    std::string token = o.out.substr(0, 43);
    EXPECT_NE(token, kAdminToken);
    // No daemon answers at the config's address: nothing to restart.
    EXPECT_EQ(o.err, "Saved to " + home.ConfigPath().string() + " (mode 0600).\n");
    EXPECT_EQ(readFile(home.ConfigPath()), rewritten(token));
    EXPECT_EQ(modeOf(home.ConfigPath()), 0600u);
    auto cfg = config::Load(home.ConfigPath());
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->AdminToken, token);

    // Asked again, it prints the token it just made.
    auto again = RunMain({"admin-token"});
    EXPECT_EQ(again.out, token + "\n");
  }
}

TEST(AdminToken, RotatingTwiceGivesDifferentTokens) {
  TempHome home;
  writeFile(home.ConfigPath(), configWith(""));
  auto first = RunMain({"admin-token", "--rotate"});
  auto second = RunMain({"admin-token", "-rotate"});
  ASSERT_EQ(first.code, 0);
  ASSERT_EQ(second.code, 0);
  EXPECT_NE(first.out, second.out);
}

// A rotation killed mid-write leaves its temporary copy of the config; the next change of the
// config removes it, and nothing else beside it.
TEST(AdminToken, AChangeSweepsTheCopiesAKilledWriterLeft) {
  TempHome home;
  writeFile(home.ConfigPath(), configWith(""));
  const std::filesystem::path dir = home.ConfigPath().parent_path();
  writeFile(dir / ".config.json.tmp-3f9a1c", "{\"adminToken\": \"half");
  writeFile(dir / ".state.json.tmp-77aa01", "{}");
  writeFile(dir / "config.json.bak", "{}");
  auto rotated = RunMain({"admin-token", "--rotate"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".state.json.tmp-77aa01", "config.json",
                                            "config.json.bak", "config.json.lock"}));
}

TEST(AdminToken, Failures) {
  TempHome home;
  const std::string path = home.ConfigPath().string();
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::string wantErr;              // prefix
  };
  const std::vector<Case> cases = {
      {"no config", std::nullopt, "no config at " + path + ": run `skeldrin setup` to write one\n"},
      {"not JSON", "{nope", "parse config " + path + ": "},
      {"not an object", "[1,2]", "parse config " + path + ": "},
      {"trailing data", "{} {}", "parse config " + path + ": "},
      {"token not a text", "{\"adminToken\":42}", "parse adminToken in " + path + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home.ConfigPath());
    if (c.file) writeFile(home.ConfigPath(), *c.file);
    auto o = RunMain({"admin-token", "--rotate"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("skeldrin: " + c.wantErr));
    if (c.file) {
      EXPECT_EQ(readFile(home.ConfigPath()), *c.file);  // left alone
    }
  }

  // A FIFO in the config's place is refused at once, neither waited on nor replaced.
  std::filesystem::remove(home.ConfigPath());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto o = RunMain({"admin-token", "--rotate"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "skeldrin: read config: " + path + " is a named pipe, not a regular file\n");
  EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::fifo);
}

TEST(AdminToken, AConfigThatFailsValidationIsLeftAsItWas) {
  TempHome home;
  const std::string text = "{\"listen\":\"0.0.0.0:8825\"}";
  writeFile(home.ConfigPath(), text, 0640);
  auto o = RunMain({"admin-token"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("skeldrin: config with the new token failed validation: invalid "
                                "config " +
                                home.ConfigPath().string() + ": "));
  EXPECT_THAT(o.err, ::testing::HasSubstr("at least one pool is required"));
  EXPECT_EQ(readFile(home.ConfigPath()), text);
  EXPECT_EQ(modeOf(home.ConfigPath()), 0640u);
  // Nothing was written beside it either.
  EXPECT_THAT(std::vector<std::filesystem::path>(
                  std::filesystem::directory_iterator(home.ConfigPath().parent_path()), {}),
              ::testing::ElementsAre(home.ConfigPath()));
}

// A rotation that meets another change of the config (setup --force, say) waits for it, then
// replaces the token in what that change left: the token printed is the one the file keeps.
TEST(AdminToken, ARotationWaitsForAnotherChangeAndKeepsWhatItWrote) {
  TempHome home;
  writeFile(home.ConfigPath(), configWith("\"adminToken\":\"" + kAdminToken + "\","));
  auto held = config::LockForChange(home.ConfigPath());
  ASSERT_TRUE(held) << held.error();
  testsupport::process::Child rotate(SKELDRIN_BINARY, {"admin-token", "--rotate"},
                                     {.env = {"HOME=" + home.Dir().string()}});
  ASSERT_TRUE(testing::WaitsForALock(rotate.PID())) << "it did not wait\n" << rotate.Err();
  // The other change writes its file, with another name prefix, and lets go.
  const std::string other = std::string(40, 'o');
  std::string theirs = configWith("\"adminToken\":\"" + other + "\",");
  theirs.replace(theirs.find("\"test\""), 6, "\"them\"");
  writeFile(home.ConfigPath(), theirs);
  held->Reset();

  auto code = rotate.Wait(std::chrono::seconds(60));
  ASSERT_EQ(code, 0) << rotate.Err();
  const std::string token = rotate.Out().substr(0, 43);
  ASSERT_EQ(rotate.Out(), token + "\n");
  std::string want = rewritten(token);
  want.replace(want.find("\"test\""), 6, "\"them\"");
  EXPECT_EQ(readFile(home.ConfigPath()), want);
}

// The built program, allowed about 1 GiB of memory: the sanitizers' own limit where they run
// (their shadow memory needs far more address space than that), else the address space.
testing::Outcome runWithLittleMemory(const Args& args, const std::vector<std::string>& env) {
  constexpr int limitMiB = 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::vector<std::string> e = env;
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* old = std::getenv(name);
    e.push_back(fmt::format("{}={}{}hard_rss_limit_mb={}", name, old ? old : "",
                            old && *old ? ":" : "", limitMiB));
  }
  return testsupport::process::Run(SKELDRIN_BINARY, args, {.env = e});
#else
  Args sh = {"-c", fmt::format("ulimit -v {} && exec \"$0\" \"$@\"", limitMiB * 1024),
             SKELDRIN_BINARY};
  sh.insert(sh.end(), args.begin(), args.end());
  return testsupport::process::Run("/bin/sh", sh, {.env = env});
#endif
}

TEST(AdminToken, ADeeplyNestedConfigIsRefusedWithoutIndentingIt) {
  TempHome home;
  // 40 KB of nested lists: indented, they would take some 2.7 GB.
  constexpr size_t depth = 20000;
  const std::string text = "{\"listen\":\"127.0.0.1:8825\",\"x\":" + std::string(depth, '[') +
                           std::string(depth, ']') + "}";
  writeFile(home.ConfigPath(), text);
  auto o = runWithLittleMemory({"admin-token"}, {"HOME=" + home.Dir().string()});
  EXPECT_EQ(o.code, 1) << o.err.substr(0, 2000);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "skeldrin: parse config " + home.ConfigPath().string() +
                       ": line 1, column 95: nested more than 64 levels deep\n");
  EXPECT_EQ(readFile(home.ConfigPath()), text);
}

TEST(AdminToken, ALinkedConfigGetsTheTokenInItsTargetAndStaysALink) {
  TempHome home;
  const std::filesystem::path target = home.Dir() / "dotfiles" / "skeldrin.json";
  writeFile(target, configWith(""), 0644);
  std::filesystem::create_directories(home.ConfigPath().parent_path());
  std::filesystem::create_symlink("../dotfiles/skeldrin.json", home.ConfigPath());

  auto o = RunMain({"admin-token"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string token = o.out.substr(0, 43);
  EXPECT_TRUE(std::filesystem::is_symlink(home.ConfigPath()));
  EXPECT_EQ(std::filesystem::read_symlink(home.ConfigPath()), "../dotfiles/skeldrin.json");
  EXPECT_EQ(readFile(target), rewritten(token));
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(RunMain({"admin-token"}).out, token + "\n");
}

}  // namespace
}  // namespace skeldrin::cmd
