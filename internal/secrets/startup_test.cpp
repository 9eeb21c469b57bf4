/*
 * Checks the start-up retry with a scripted loader and a sleep that only adds up time, then
 * follows the process-wide Secrets through a start, a setup and a token change. Each retry case
 * counts calls, log lines and waits, which together show where the loop stopped.
 */
#include "internal/secrets/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/secrets/secrets.h"
#include "internal/vault/errors.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::secrets {
namespace {

using testsupport::process::ScopedEnv;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records log lines as parsed JSON and adds up the requested waits, so a minute of retries takes
// no time. Both lambdas hold this, so a Harness must stay where it was made and not be copied or
// moved.
struct Harness {
  std::vector<nlohmann::json> lines;
  base::Duration slept{0};
  int sleeps = 0;
  base::Logger log{[this](std::string_view line) { lines.push_back(nlohmann::json::parse(line)); },
                   base::Logger::Options{}};
  Sleeper sleep = [this](const base::Context&, base::Duration d) {
    sleeps++;
    slept += d;
    return true;
  };
};

// Built like a real keyring refusal, so that it matches vault::ErrDenied.
base::Error Refusal() {
  return vault::MakeStatusError({"read", true, "the item is locked"});
}

// A loader that is refused `refusals` times, then answers `then`.
Loader Refused(int refusals, base::Result<std::string> then, int& calls) {
  // refusals and then are copied, but calls is the caller's variable and has to outlive the
  // loader.
  return [refusals, then, &calls]() -> base::Result<std::string> {
    // The refusal is wrapped as LoadToken wraps it, so the retry has to recognise it beneath other
    // text.
    if (++calls <= refusals) return base::Fail(base::Errorf("read github token: {}", Refusal()));
    return then;
  };
}

// Calls 1 to 3 are refused and the 4th succeeds, which makes three log lines and 3 × 10 = 30
// seconds of waiting.
TEST(RetryDenied, RefusedThreeTimesThenFound) {
  Harness h;
  int calls = 0;
  auto st = RetryDenied(base::Context::Background(), Refused(3, std::string("tok"), calls), h.log,
                        h.sleep);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(h.slept, 30s);
  ASSERT_EQ(h.lines.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(h.lines[i]["level"], "WARN");
    EXPECT_EQ(h.lines[i]["msg"], "the keyring refused the vault (locked?); retrying");
    EXPECT_EQ(h.lines[i]["attempt"], i + 1);
    EXPECT_EQ(h.lines[i]["err"], "read github token: secret service read: the item is locked");
  }
}

// The loader would go on refusing, so only the limit ends the loop. The seventh refusal is
// returned, not logged, which leaves six lines and six waits.
TEST(RetryDenied, SeventhRefusalEndsIt) {
  Harness h;
  int calls = 0;
  auto st = RetryDenied(base::Context::Background(), Refused(100, std::string("tok"), calls), h.log,
                        h.sleep);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), vault::ErrDenied));
  EXPECT_EQ(calls, 7);
  EXPECT_EQ(h.lines.size(), 6u);
  EXPECT_EQ(h.slept, 60s);
}

// With no refusals, the loader gives err on its first call. The same error must come back,
// unlogged and without a wait, since trying again would not cure it.
TEST(RetryDenied, OtherFailuresReturnAtOnce) {
  for (base::Error err :
       {base::Error("read github token: file: vault: corrupt (not a JSON object)"), ErrNotFound}) {
    Harness h;
    int calls = 0;
    auto st = RetryDenied(base::Context::Background(), Refused(0, base::Fail(err), calls), h.log,
                          h.sleep);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(err));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(h.sleeps, 0);
    EXPECT_TRUE(h.lines.empty());
  }
}

// The load still runs once, as the context is looked at only in the wait. Its error then replaces
// the refusal, so the caller sees a cancelled start and not a locked keyring.
TEST(RetryDenied, StopsWhenTheContextEnds) {
  Harness h;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  int calls = 0;
  // The real sleep: an ended context returns at once.
  auto st = RetryDenied(ctx, Refused(100, std::string("tok"), calls), h.log);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled)) << st.error();
  EXPECT_EQ(calls, 1);
}

// The process-wide Secrets, through serve's start-up read and token source and the setup
// command's store. The only test here that uses it, in a temporary data folder.
TEST(DefaultSecrets, ServeAndSetup) {
  testsupport::TempDir tmp("secrets-default");
  const fs::path& dir = tmp.path();
  // Set before anything uses the default Secrets, so that its vault is chosen inside the temporary
  // folder and no keyring is asked.
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  ScopedEnv isolated("SKELDRIN_ISOLATED_STORE", "1");
  ScopedEnv token("SKELDRIN_GITHUB_TOKEN", "  env-token \n");

  Harness h;
  ASSERT_TRUE(LoadStartupToken(base::Context::Background(), h.log));
  EXPECT_EQ(DaemonTokenSource().value(), "env-token");
  EXPECT_FALSE(fs::exists(dir / "data")) << "the vault is not touched";
  EXPECT_EQ(Location(), "none");

  // This test program is outside any app bundle: the command-line vault, in the file alone.
  ASSERT_TRUE(StoreToken("ghp_stored\n"));
  EXPECT_EQ(Location(), "file");
  fs::path file = dir / "data" / "com.skeldrin.cli" / "vault.json";
  ASSERT_TRUE(fs::exists(file));
  // Only the owner may read or write the file, since it holds the token in plain text.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(DaemonTokenSource().value(), "env-token") << "the environment still wins";

  ::unsetenv("SKELDRIN_GITHUB_TOKEN");
  // The environment is consulted on every call, so removing the variable moves a running process
  // to the stored token.
  EXPECT_EQ(DaemonTokenSource().value(), "ghp_stored");
  EXPECT_EQ(LoadToken().value(), "ghp_stored");
  EXPECT_EQ(Default().Vault()->KeychainBackend(), nullptr);
}

}  // namespace
}  // namespace skeldrin::secrets
