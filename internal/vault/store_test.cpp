/*
 * Drives Store against two in-memory storages whose contents and errors each test sets, with a
 * clock that moves only when the test moves it. Load, store and legacy call counters show whether
 * an answer came from the cache or from a storage, and which storages were left alone. Changing a
 * fake's data after a load stands for another program writing the vault. The last fixture repeats
 * the round trip with the real File backend on disk.
 */
#include "internal/vault/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "internal/vault/errors.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A storage whose answers the test sets; a denial looks like the Secret Service's.
class FakeBackend : public Backend {
 public:
  explicit FakeBackend(std::string name) : name_(std::move(name)) {}

  // The call is counted before it can fail, and loadErr wins over data, so a test can refuse a
  // read of an item that exists.
  base::Result<std::string> Load() override {
    loads++;
    if (loadErr) return base::Fail(loadErr);
    if (!data) return base::Fail(ErrNotFound);
    return *data;
  }
  std::string Name() const override { return name_; }
  // A failed write is counted but leaves data as it was.
  base::Status Store(std::string_view bytes) override {
    stores++;
    if (storeErr) return base::Fail(storeErr);
    data = std::string(bytes);
    return {};
  }

  std::optional<std::string> data;
  base::Error loadErr;
  base::Error storeErr;
  int loads = 0;
  int stores = 0;

 private:
  std::string name_;
};

// The true marks the error as a denial, which base::Is matches with ErrDenied. The same kind of
// error built with false is an ordinary failure and gets no fallback to the file.
base::Error Refusal(std::string op) {
  return MakeStatusError({std::move(op), true, "the item is locked"});
}

struct Clock {
  base::SteadyTime t{};
  // The returned function reads t through this, so later changes to t reach the Store, and the
  // Clock must outlive it.
  Store::Clock Func() {
    return [this] { return t; };
  }
};

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> keychain = std::make_shared<FakeBackend>("keychain");
  std::shared_ptr<FakeBackend> file = std::make_shared<FakeBackend>("file");
  Clock clock;
  int legacyCalls = 0;
  base::Result<std::string> legacyAnswer = base::Fail(ErrNotFound);

  // The legacy function captures the fixture and reads legacyAnswer at call time, so a test may
  // set the answer before or after making the Store.
  std::unique_ptr<Store> Make(bool withKeychain = true, bool withLegacy = false) {
    Store::LegacyFunc legacy;
    if (withLegacy) {
      legacy = [this] {
        legacyCalls++;
        return legacyAnswer;
      };
    }
    return std::make_unique<Store>(withKeychain ? keychain : nullptr, file, legacy, clock.Func());
  }
};

TEST_F(StoreTest, FirstStorageHoldingTheObjectWins) {
  keychain->data = R"({"githubToken":"from-keychain","v":1})";
  file->data = R"({"githubToken":"from-file","v":1})";
  auto s = Make();
  // Location reports the cache and loads nothing itself, so it says "none" before the first Token
  // even though both storages hold an object.
  EXPECT_EQ(s->Location(), "none");
  EXPECT_EQ(s->Token().value(), "from-keychain");
  EXPECT_EQ(s->Location(), "keychain");
  EXPECT_EQ(file->loads, 0);

  keychain->data.reset();
  auto s2 = Make();
  EXPECT_EQ(s2->Token().value(), "from-file");
  EXPECT_EQ(s2->Location(), "file");
}

TEST_F(StoreTest, RefusedKeychainFallsBackToTheFile) {
  keychain->loadErr = Refusal("read");
  file->data = R"({"githubToken":"tok","v":1})";
  auto s = Make();
  EXPECT_EQ(s->Token().value(), "tok");
  EXPECT_EQ(s->Location(), "file");
}

TEST_F(StoreTest, RefusalWithNothingInTheFileIsNotCached) {
  keychain->loadErr = Refusal("read");
  keychain->storeErr = Refusal("write");
  auto s = Make(true, true);
  for (int i = 1; i <= 3; i++) {
    auto t = s->Token();
    ASSERT_FALSE(t);
    EXPECT_TRUE(base::Is(t.error(), ErrDenied)) << t.error();
    ASSERT_NE(base::As<StatusError>(t.error()), nullptr);
    // Each call reads the keychain again; had the refusal been cached, the count would stay at 1.
    EXPECT_EQ(keychain->loads, i);
  }
  EXPECT_EQ(legacyCalls, 0) << "a refusal is not the absence of a token";

  // The refused read already sends this write to the file, so the keychain's storeErr is not
  // reached.
  ASSERT_TRUE(s->SetToken("tok"));
  EXPECT_EQ(s->Location(), "file");
  EXPECT_EQ(file->data, R"({"githubToken":"tok","v":1})");
  EXPECT_EQ(s->Token().value(), "tok");
}

TEST_F(StoreTest, RefusedReadNeverOverwritesTheKeychainItem) {
  // The item may hold the app's login and admin tokens that this process could not read.
  keychain->loadErr = Refusal("read");
  auto s = Make();
  ASSERT_TRUE(s->SetToken("tok"));
  EXPECT_EQ(keychain->stores, 0);
  EXPECT_EQ(file->data, R"({"githubToken":"tok","v":1})");
  EXPECT_EQ(s->Location(), "file");
}

TEST_F(StoreTest, CorruptOrNewerObjectStopsTheLoad) {
  struct Case {
    std::string stored;
    std::string text;
    bool newer;
  };
  for (const Case& c : {
           Case{"[]", "keychain: vault: corrupt (not a JSON object)", false},
           Case{R"({"v":2,"githubToken":"x"})",
                "keychain: vault: written by a newer Skeldrin; update this copy (format v2)", true},
       }) {
    SCOPED_TRACE(c.stored);
    keychain->data = c.stored;
    // The fixture's fakes are shared by both cases, so the count starts again for the total of 3
    // below.
    keychain->loads = 0;
    file->data = R"({"githubToken":"from-file","v":1})";
    auto s = Make();
    auto t = s->Token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), c.text);
    EXPECT_EQ(base::Is(t.error(), ErrNewerVersion), c.newer);
    EXPECT_EQ(file->loads, 0) << "the file is not consulted";

    // Nothing is written over an object that could not be read, and the next call reads again.
    auto st = s->SetToken("new");
    ASSERT_FALSE(st);
    EXPECT_EQ(keychain->stores + file->stores, 0);
    EXPECT_FALSE(s->Token());
    // Token, SetToken and the second Token read the keychain once each.
    EXPECT_EQ(keychain->loads, 3);
  }
}

TEST_F(StoreTest, OtherReadFailureNamesTheStorage) {
  file->loadErr = base::Error("open vault.json: input/output error");
  // Without a keychain the file is the first storage read, and its name appears in the error.
  auto s = Make(false);
  auto t = s->Token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "read the vault (file): open vault.json: input/output error");
}

TEST_F(StoreTest, NothingFoundIsCachedUntilItAges) {
  auto s = Make();
  EXPECT_TRUE(base::Is(s->Token().error(), ErrNotFound));
  EXPECT_TRUE(base::Is(s->Token().error(), ErrNotFound));
  EXPECT_EQ(keychain->loads, 1);
  // The cache is loaded here, but it has neither a source nor a token.
  EXPECT_EQ(s->Location(), "none");

  file->data = R"({"githubToken":"later","v":1})";
  // The age now equals maxAge exactly, which is enough to read again.
  clock.t += 5min;
  EXPECT_EQ(s->Fresh(5min).value(), "later");
}

TEST_F(StoreTest, FreshReadsAgainOnlyOnceTheCacheIsOldEnough) {
  keychain->data = R"({"githubToken":"one","v":1})";
  auto s = Make();
  ASSERT_EQ(s->Token().value(), "one");
  keychain->data = R"({"githubToken":"two","v":1})";

  // One nanosecond short of the limit the cached "one" is still served; the next step makes the
  // age exactly 5 minutes.
  clock.t += 5min - 1ns;
  EXPECT_EQ(s->Fresh(5min).value(), "one");
  EXPECT_EQ(keychain->loads, 1);

  clock.t += 1ns;
  EXPECT_EQ(s->Fresh(5min).value(), "two");
  EXPECT_EQ(keychain->loads, 2);

  // An age of 0 is already at least 0, so both calls read and the count goes from 2 to 4.
  EXPECT_EQ(s->Fresh(0ns).value(), "two");
  EXPECT_EQ(s->Fresh(0ns).value(), "two");
  EXPECT_EQ(keychain->loads, 4);
}

TEST_F(StoreTest, LegacyItemIsTheLastSource) {
  legacyAnswer = std::string("old-token");
  auto s = Make(true, true);
  EXPECT_EQ(s->Location(), "none");
  EXPECT_EQ(s->Token().value(), "old-token");
  EXPECT_EQ(s->Location(), "legacy");
  EXPECT_EQ(legacyCalls, 1);

  // Storing reads without the legacy item and writes only what the caller gives.
  ASSERT_TRUE(s->SetToken("new-token"));
  EXPECT_EQ(legacyCalls, 1);
  // Neither storage held an object, so source_ was null and the write went to the keychain by
  // default.
  EXPECT_EQ(keychain->data, R"({"githubToken":"new-token","v":1})");
  EXPECT_EQ(s->Location(), "keychain");
}

TEST_F(StoreTest, LegacyAnswers) {
  struct Case {
    std::string name;
    base::Result<std::string> answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing", base::Fail(ErrNotFound), ErrNotFound.Text()},
      {"empty", std::string(), ErrNotFound.Text()},
      {"failure", base::Fail(base::Error("read the legacy github token: boom")),
       "read the legacy github token: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    legacyAnswer = c.answer;
    legacyCalls = 0;
    auto s = Make(true, true);
    auto t = s->Token();
    ASSERT_FALSE(t);
    // A legacy failure comes through with its text unchanged, without the storage prefix that a
    // failed Load gets.
    EXPECT_EQ(t.error().Text(), c.text);
    // The result is not needed; this second call only shows through legacyCalls whether the first
    // answer was cached.
    s->Token();
    // A failure leaves the cache invalid; a clean "nothing" is cached.
    EXPECT_EQ(legacyCalls, c.name == "failure" ? 2 : 1);
    EXPECT_EQ(s->Location(), "none");
  }
}

TEST_F(StoreTest, SetTokenKeepsTheAppsKeysWhereTheyWere) {
  file->data =
      R"({"v":1,"githubLogin":"octo","adminTokens":{"http://127.0.0.1:8825":"adm"},"githubToken":"old"})";
  auto s = Make();
  // The keychain has no item, so the load goes on to the file and source_ makes the file the
  // destination, although a keychain is present.
  ASSERT_TRUE(s->SetToken("new"));
  EXPECT_EQ(keychain->stores, 0) << "written where it was read";
  EXPECT_EQ(
      file->data,
      R"({"adminTokens":{"http://127.0.0.1:8825":"adm"},"githubLogin":"octo","githubToken":"new","v":1})");
  EXPECT_EQ(s->Location(), "file");
  int loads = file->loads;
  EXPECT_EQ(s->Token().value(), "new");
  EXPECT_EQ(file->loads, loads) << "the written object is cached";

  // An empty token removes the githubToken key from the stored object while the other keys stay.
  ASSERT_TRUE(s->SetToken(""));
  EXPECT_EQ(file->data,
            R"({"adminTokens":{"http://127.0.0.1:8825":"adm"},"githubLogin":"octo","v":1})");
  EXPECT_TRUE(base::Is(s->Token().error(), ErrNotFound));
}

// The blocks build on one another: contents and errors set on the fakes carry over into the next
// block, so their order matters.
TEST_F(StoreTest, SetTokenDestination) {
  {
    SCOPED_TRACE("nothing stored: the keychain");
    auto s = Make();
    ASSERT_TRUE(s->SetToken("a"));
    EXPECT_EQ(keychain->data, R"({"githubToken":"a","v":1})");
    EXPECT_EQ(s->Location(), "keychain");
  }
  {
    SCOPED_TRACE("keychain refuses the write: the file");
    // Without this the item written by the first block would be loaded and become the source.
    keychain->data.reset();
    keychain->storeErr = Refusal("write");
    auto s = Make();
    ASSERT_TRUE(s->SetToken("b"));
    EXPECT_EQ(file->data, R"({"githubToken":"b","v":1})");
    EXPECT_EQ(s->Location(), "file");
  }
  {
    SCOPED_TRACE("the file fails too");
    file->data.reset();
    // The keychain still refuses writes from the block before, so the write falls back to the file
    // and fails there.
    file->storeErr = base::Error("disk full");
    auto s = Make();
    auto st = s->SetToken("c");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "save the vault (file): disk full");
    // The failed write changed neither source_ nor the cached token.
    EXPECT_EQ(s->Location(), "none");
  }
  {
    SCOPED_TRACE("another keychain failure is not retried on the file");
    file->storeErr = {};
    // The earlier blocks wrote to the file, so the count is cleared to show that this one does
    // not.
    file->stores = 0;
    keychain->storeErr = MakeStatusError({"write", false, "no such method"});
    auto s = Make();
    auto st = s->SetToken("d");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "save the vault (keychain): secret service write: no such method");
    EXPECT_EQ(file->stores, 0);
  }
  {
    SCOPED_TRACE("no keychain: the file");
    keychain->storeErr = {};
    auto s = Make(false);
    ASSERT_TRUE(s->SetToken("e"));
    EXPECT_EQ(s->Location(), "file");
  }
}

class StoreOnDiskTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"vault-store"};
  fs::path dir = tmp_.path();
};

// The stored object has an empty token, which reads as ErrNotFound. After SetToken the other keys
// keep their exact text, including the escaped slashes "\/" in the address.
TEST_F(StoreOnDiskTest, AppWrittenFileRoundTrip) {
  auto file = std::make_shared<File>(dir / "com.skeldrin.cli" / "vault.json");
  ASSERT_TRUE(file->Store(
      R"({"adminTokens":{"http:\/\/127.0.0.1:8825":"adm"},"githubLogin":"octo","githubToken":"","v":1})"));
  Store s(nullptr, file);
  EXPECT_TRUE(base::Is(s.Token().error(), ErrNotFound));
  ASSERT_TRUE(s.SetToken("ghp_new"));
  EXPECT_EQ(
      file->Load().value(),
      R"({"adminTokens":{"http:\/\/127.0.0.1:8825":"adm"},"githubLogin":"octo","githubToken":"ghp_new","v":1})");

  // A second Store starts with an empty cache, so its token must come from the disk.
  Store other(nullptr, file);
  EXPECT_EQ(other.Token().value(), "ghp_new");
  EXPECT_EQ(other.Location(), "file");
}

}  // namespace
}  // namespace skeldrin::vault
