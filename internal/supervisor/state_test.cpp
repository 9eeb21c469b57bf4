/*
 * Tests the drain state file: what loadState accepts and refuses, how saveState writes and fails,
 * and that Run gives up on a bad file. The fixture's path() is the state.json in the data
 * directory that the manager is built with. Error texts are compared closely, as they have to name
 * the path and the cause. A missing file means Active, while one that is there but empty is
 * corrupt.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/supervisor/testutil.h"

namespace skeldrin::supervisor::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class StateFile : public SupervisorTest {
 protected:
  fs::path path() { return fs::path(dataDir) / "state.json"; }
  void write(const std::string& text) {
    fs::create_directories(dataDir);
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(base::WriteFileAtomic(path(), text).has_value());
  }
};

// Each case gives the contents and either the mode or a part of the error. Trailing bytes pass
// because only the first JSON value is read, while an unknown key fails even beside a valid mode.
TEST_F(StateFile, Load) {
  struct Case {
    std::optional<std::string> contents;  // none: no file
    std::optional<fleet::Mode> mode;      // none: an error
    std::string errPart;
  };
  // An empty object decodes to an empty mode, so it fails as an unknown mode and not as bad JSON.
  // Blanks alone count as an empty file and give EOF. The long mode is cut after 64 characters,
  // which leaves 50000 - 64 = 49936 bytes.
  const Case cases[] = {
      {std::nullopt, fleet::Mode::Active, ""},
      {"{\"mode\":\"active\"}\n", fleet::Mode::Active, ""},
      {"{\"mode\":\"draining\"}\n", fleet::Mode::Draining, ""},
      {"{\"mode\":\"draining\"} trailing bytes are not read", fleet::Mode::Draining, ""},
      {"{\"mode\":\"drained\"}", std::nullopt, ": unknown mode \"drained\""},
      // What the file says is quoted as far as a line can hold it.
      {"{\"mode\":\"" + std::string(50000, 'm') + "\"}", std::nullopt,
       ": unknown mode \"" + std::string(64, 'm') + "\"… (49936 more bytes)"},
      {"{}", std::nullopt, ": unknown mode \"\""},
      {"", std::nullopt, ": EOF"},
      {"  \n", std::nullopt, ": EOF"},
      {"{\"mode\":\"active\",\"extra\":1}", std::nullopt, "unknown field \"extra\""},
      {"{\"mode\":5}", std::nullopt, "cannot unmarshal number"},
      {"[\"active\"]", std::nullopt, "cannot unmarshal array"},
      {"{\"mode\":", std::nullopt, "corrupt drain state"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(path(), ec);
    if (c.contents) write(*c.contents);
    auto r = loadState(path());
    if (c.mode) {
      ASSERT_TRUE(r.has_value()) << c.contents.value_or("<none>") << ": " << r.error();
      EXPECT_EQ(*r, *c.mode);
    } else {
      ASSERT_FALSE(r.has_value()) << c.contents.value_or("<none>");
      EXPECT_THAT(r.error().Text(), StartsWith("corrupt drain state " + path().string() + ": "));
      EXPECT_THAT(r.error().Text(), HasSubstr(c.errPart));
    }
  }
}

// These fail before any parsing, so the text says "read drain state" and not "corrupt". None may
// pass for a missing file, which would mean Active.
TEST_F(StateFile, LoadFailsOnUnreadableFile) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string cause;  // after the path
  };
  const std::vector<Case> cases = {
      // A directory cannot be read as a file.
      {"a directory", [&] { fs::create_directories(path()); },
       " is a directory, not a regular file"},
      // Neither is read whole: the record is one short object.
      {"a huge file", [&] { write(std::string(300000, ' ')); }, " is larger than 64 KiB"},
      {"a link to a device",
       [&] {
         fs::create_directories(dataDir);
         // The link leads to a device that never reaches an end, so a plain read of the whole file
         // would not stop by itself.
         fs::create_symlink("/dev/zero", path());
       },
       " is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Takes away whatever the last case left, be it a directory, a file or a link; for a link, the
    // link itself goes and not its target.
    fs::remove_all(path(), ec);
    c.make();
    auto r = loadState(path());
    ASSERT_FALSE(r.has_value());
    // The path once, in the cause.
    EXPECT_EQ(r.error().Text(), "read drain state: " + path().string() + c.cause);
  }
}

// The parent folders are missing at first, so this also shows that saveState makes them. The mask
// 0777 drops the file type and leaves the permission bits to compare.
TEST_F(StateFile, SaveWritesAtomicallyWithPrivateModes) {
  fs::path nested = fs::path(dataDir) / "a" / "b" / "state.json";
  ASSERT_TRUE(saveState(nested, fleet::Mode::Draining).has_value());
  auto data = base::ReadFile(nested, base::FileBytes(64 << 20));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "{\"mode\":\"draining\"}\n");

  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(nested.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A shorter record goes over a longer one, so no tail of the old text may remain.
  ASSERT_TRUE(saveState(nested, fleet::Mode::Active).has_value());
  EXPECT_EQ(base::ReadFile(nested, base::FileBytes(64 << 20)).value_or(""),
            "{\"mode\":\"active\"}\n");
  EXPECT_EQ(*loadState(nested), fleet::Mode::Active);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(nested.parent_path()))
    ++files;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";
}

TEST_F(StateFile, SaveFailures) {
  fs::create_directories(dataDir);
  // A plain file where the folder should be makes MkdirAll fail, so saveState returns before it
  // writes anything.
  fs::path blocker = fs::path(dataDir) / "file";
  ASSERT_TRUE(base::WriteFileAtomic(blocker, "x").has_value());
  auto r = saveState(blocker / "state.json", fleet::Mode::Draining);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("create state dir: mkdir " + blocker.string() + ": "));

  // A non-empty directory in the way makes the rename fail; the temporary file goes away.
  fs::path busy = fs::path(dataDir) / "busy";
  fs::create_directories(busy / "inner");
  r = saveState(busy, fleet::Mode::Draining);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), StartsWith("save drain state: rename " + busy.string() + ": "));
  for (const auto& e : fs::directory_iterator(dataDir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".state-")) << e.path();
}

// Run loads the state before it reaps or launches, so a bad file ends it with nothing started. The
// cases are an unknown mode, an empty file and an unknown key beside a good mode.
TEST_F(StateFile, RunFailsBeforeStartingOnABadDrainState) {
  const std::string cases[] = {"{\"mode\":\"drained\"}", "", "{\"mode\":\"active\",\"x\":true}"};
  for (const std::string& contents : cases) {
    write(contents);
    build({makePool({"a/web"}, 1)});
    auto r = m->Run(base::Context::Background());
    ASSERT_FALSE(r.has_value()) << contents;
    EXPECT_THAT(r.error().Text(),
                StartsWith("fatal: corrupt drain state " + path().string() + ": "));
    EXPECT_TRUE(logs.Has("\"msg\":\"load drain state\""));
  }
  EXPECT_EQ(ws->Reaps(), 0) << "nothing started";
  EXPECT_EQ(launcher->Count(), 0u);
}

// Both failures end Run before any reaping: no DataDir leaves no path for the state file, and a
// failed probe leaves the capacity unknown.
TEST_F(StateFile, RunFailsWithoutDataDirOrCapacity) {
  config::Config c = makeConfig({makePool({"a/web"}, 1)});
  c.DataDir.clear();
  build(c);
  auto r = m->Run(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "fatal: config has no dataDir for state.json");

  probe->hostErr = base::Error("detect host resources: boom");
  // The fresh config has its DataDir again, so only the probe can fail now.
  build({makePool({"a/web"}, 1)});
  r = m->Run(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "fatal: measure this computer's capacity: detect host resources: boom");
  EXPECT_TRUE(logs.Has("\"msg\":\"capacity detection failed\""));
  EXPECT_EQ(ws->Reaps(), 0);
}

}  // namespace
}  // namespace skeldrin::supervisor::testing
