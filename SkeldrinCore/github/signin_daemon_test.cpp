// A sign-in through the device flow leaves the token where the daemon reads it: `skeldrin serve`
// started afterwards passes its GitHub check with that token, against the fake GitHub API.

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "SkeldrinCore/github/connection.h"
#include "SkeldrinCore/github/testing/webhost.h"
#include "internal/base/file.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::github_signin_daemon_test {
namespace {

namespace process = testsupport::process;
using namespace std::chrono_literals;
using testing::FakeWebHost;
using testing::InstantSleep;
using testing::kClientID;
using testsupport::FakeGitHub;

// Runs both halves on one temporary directory: signIn() goes through the app's model and leaves
// the token in data/com.skeldrin.cli/vault.json, and serve() starts the daemon with XDG_DATA_HOME
// set to that data directory. A test calls signIn() first, so that the token is in place when the
// daemon makes its check.
class SignInForTheDaemon : public ::testing::Test {
 protected:
  // On Linux a subreaper inherits the orphaned descendants of its children, which lets TearDown()
  // collect what a daemon leaves behind.
  static void SetUpTestSuite() { process::BecomeSubreaper(); }

  void SetUp() override {
    ASSERT_TRUE(gh.Start());
    gh.SetAcceptedTokens({"gho_signedIn"});
    gh.SetUser(FakeGitHub::User{.login = "octo", .scopes = "repo, read:org, user:email"});
    gh.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    ASSERT_TRUE(web.Start());
    const std::string config = R"({"listen":"127.0.0.1:)" + std::to_string(process::UnusedPort()) +
                               R"(","dataDir":")" + (tmp / "runners").string() +
                               R"(","pools":[{"targets":["acme/web"],"size":1}],)"
                               // A slot starts whatever room this machine has left on its disk.
                               R"("capacity":{"diskPerSlotGB":1,"reservedDiskGB":0}})";
    ASSERT_TRUE(base::WriteFileAtomic(tmp / "config.json", config));
  }

  void TearDown() override {
    // Null when a test failed before serve(). The daemon is stopped here while the fake API and
    // its directory still exist.
    if (daemon) {
      daemon->Signal(SIGTERM);
      (void)daemon->Wait(30s);
      daemon.reset();
    }
    process::CollectOrphans();
    // Objects given to deleteLater() wait for an event loop, and none runs between tests, so their
    // deletion is forced here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The app's sign-in, with the vault where an isolated daemon outside a bundle keeps it.
  bool signIn(const std::string& token) {
    // The flow gets its code, polls once and is told to wait, then polls again and gets the token.
    // The 900 second lifetime and 5 second interval cost no real time because InstantSleep returns
    // at once.
    web.code(FakeWebHost::codeReply(900, 5));
    web.token(FakeWebHost::oauthError("authorization_pending"));
    web.token(FakeWebHost::tokenReply(token));
    SecretVault vault(VaultStorage::fileOnly(QString::fromStdString(
                          (tmp / "data" / "com.skeldrin.cli" / "vault.json").string())),
                      std::make_shared<SecretServiceKeychain>());
    GitHubRepoPrefetcher catalog(
        GitHubRepoPrefetcher::live(QUrl(QString::fromStdString(gh.URL())), makeEphemeralSession()),
        std::make_shared<GitHubHTTPCache>());
    GitHubConnectionModel::Parts s;
    const QUrl apiURL(QString::fromStdString(gh.URL()));
    s.api = [apiURL](const QString& t) { return GitHubAPI(t, apiURL); };
    const QUrl webURL = web.url();
    s.deviceFlow = [webURL] { return std::optional(GitHubDeviceFlow(kClientID, webURL)); };
    s.sleep = [sleep = InstantSleep()](std::shared_ptr<SignInCancel> c) { return sleep(c); };
    // Hands out the address of a local, which holds because the model is declared after the vault
    // and the catalog and so is destroyed before them.
    s.vault = [&vault]() -> QCoro::Task<SecretVault*> { co_return &vault; };
    GitHubConnectionModel model(&catalog, s);
    const bool ok = QCoro::waitFor(model.deviceSignIn()->signIn());
    QCoro::waitFor(catalog.settle());
    // Success also requires the model to hold this very token as its setup token.
    return ok && model.setupToken() == TokenSource::paste(QString::fromStdString(token));
  }

  void serve() {
    daemon = std::make_unique<process::Child>(
        SKELDRIN_BINARY,
        std::vector<std::string>{"serve", "--config", (tmp / "config.json").string()},
        process::Options{.env = {"HOME=" + (tmp / "home").string(),
                                 "XDG_DATA_HOME=" + (tmp / "data").string(),
                                 "SKELDRIN_ISOLATED_STORE=1", "SKELDRIN_GITHUB_API=" + gh.URL(),
                                 "SKELDRIN_DNSSD=" + (tmp / "no-dns-sd").string()}});
  }

  testsupport::TempDir tmp{"signin-daemon"};
  FakeGitHub gh;
  FakeWebHost web;
  // Declared last, so it is destroyed before the fakes and the directory the daemon uses.
  std::unique_ptr<process::Child> daemon;
};

TEST_F(SignInForTheDaemon, ServeStartsWithTheSignedInToken) {
  ASSERT_TRUE(signIn("gho_signedIn"));
  serve();
  ASSERT_TRUE(daemon->WaitForErr("skeldrin starting", 60s)) << daemon->Err();
  const auto listings = gh.Requests(FakeGitHub::Route::ListRunners);
  ASSERT_FALSE(listings.empty());
  // Neither the config nor the variables set in serve() contain a token, so this header shows that
  // the daemon took it from the vault.
  EXPECT_EQ(listings.front().Header("Authorization"), "Bearer gho_signedIn");
}

TEST_F(SignInForTheDaemon, AnotherTokenFailsTheDaemonsCheck) {
  // The check is real: a token the API refuses (accepted by neither side here) stops serve.
  gh.SetAcceptedTokens({"gho_signedIn", "gho_revoked"});
  ASSERT_TRUE(signIn("gho_revoked"));
  // Withdrawn between the two steps: the sign-in needs the token accepted in order to store it,
  // and the daemon must then find it refused.
  gh.SetAcceptedTokens({"gho_signedIn"});
  serve();
  const auto code = daemon->Wait(60s);
  ASSERT_TRUE(code.has_value()) << daemon->Err();
  EXPECT_NE(*code, 0);
  EXPECT_NE(daemon->Err().find("GitHub credentials check failed"), std::string::npos)
      << daemon->Err();
}

}  // namespace
}  // namespace skeldrin::app::github_signin_daemon_test
