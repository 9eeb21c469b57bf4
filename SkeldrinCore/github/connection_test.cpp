/*
 * Drives the connection model through its injected parts: a fake GitHub API, a fake web host for
 * the device flow, a shell script in the place of gh and a vault kept in a temporary directory.
 * The functions given to the model read the fixture's members when they are called, so a test can
 * change its surroundings after make(). QCoro::waitFor runs the event loop until a coroutine ends.
 * The checks then compare the model's state with what the vault holds, what gh was asked and which
 * requests arrived.
 */
#include "SkeldrinCore/github/connection.h"

#include <gtest/gtest.h>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SkeldrinCore/github/testing/hostile.h"
#include "SkeldrinCore/github/testing/printers.h"
#include "SkeldrinCore/github/testing/webhost.h"
#include "SkeldrinCore/vault/testing/vault.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/qt/eventually.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::github_connection_test {
namespace {

using Model = GitHubConnectionModel;
using testing::FakeWebHost;
using testing::InstantSleep;
using testing::kClientID;
using testsupport::FakeGitHub;
using testsupport::TempDir;

// A catalogue of one repository whose owner is the part before the slash: octo/ghp_pasted gives
// octo.
GitHubCatalog catalogWith(const QString& fullName) {
  return GitHubCatalog({GitHubRepo::make(1, fullName, true, "main", fullName.section(u'/', 0, 0),
                                         std::nullopt, true)},
                       {});
}

GitHubTarget repoTarget(const QString& fullName) {
  return GitHubTarget::repository(catalogWith(fullName).repos().front());
}

// Counts a model's notifications of one property.
struct Notifications {
  int count = 0;
  template <class Source, class Signal>
  Notifications(Source& m, Signal signal) {
    // The lambda keeps a pointer to this counter, so the counter must stay where it is for as long
    // as the signal can fire.
    QObject::connect(&m, signal, &m, [this] { ++count; });
  }
};

// Runs the event loop until the model's panel shows that state.
void waitForDevice(Model& m, GitHubSignIn::DeviceStatus status) {
  // The state is tested before each wait, so a status already reached returns at once instead of
  // waiting for a change that may not come.
  while (m.deviceSignIn()->device().status != status)
    QCoro::waitFor(qCoro(m.deviceSignIn(), &GitHubSignIn::deviceChanged));
}

// Gives each test its own servers, script, vault and temporary directory. The model is not built
// until the test calls make(), so files and flags can be prepared before it.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api.Start());
    ASSERT_TRUE(web.Start());
    // The API refuses a token that is not listed here; tests use ghp_wrong, gho_refused,
    // ghp_refused and ghp_revoked for that.
    api.SetAcceptedTokens({"gho_cli", "ghp_vault", "ghp_pasted", "gho_device", "gho_other"});
    setUser("octo");
    writeGh(std::nullopt, "");  // not signed in
  }
  void TearDown() override {
    // The model goes first, and the deletions it deferred are then carried out while the servers
    // and the vault still exist.
    model.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void setUser(const std::string& login) {
    // The login belongs to the server, not to a token: a test that needs another account calls
    // this again before the next lookup.
    api.SetUser(FakeGitHub::User{.login = login, .scopes = "repo, read:org"});
  }

  // gh signed in as login with that token, or signed out; every run is logged beside it.
  void writeGh(std::optional<std::string> login, const std::string& token) {
    std::filesystem::create_directories(tmp / "bin");
    QFile f(ghPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The status goes to standard error with exit code 0 when signed in and 1 when not.
    const std::string status =
        login ? "echo '  Logged in to github.com account " + *login + " (keyring)' >&2; exit 0"
              : "echo 'You are not logged into any GitHub hosts.' >&2; exit 1";
    // The script acts on its second argument, the word after the command group, and appends it to
    // the runs log. An empty token makes it print a blank line and still exit with 0. Rewriting
    // the script leaves the log as it is.
    f.write(
        QByteArray::fromStdString("#!/bin/sh\necho \"$2\" >> \"$(dirname \"$0\")/runs\"\n"
                                  "case \"$2\" in\n  status) " +
                                  status + ";;\n  token) echo '" + token + "'; exit 0;;\nesac\n"));
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QStringList ghRuns() const {
    QFile f(QString::fromStdString((tmp / "bin" / "runs").string()));
    // The log is created by the first run, so a missing one means that gh was never started.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }

  // The functions capture the fixture, not its current values: ghInstalled, flowAvailable, webURL,
  // realSleep and isolation can be changed under a living model.
  Model::Parts parts() {
    Model::Parts s;
    const QUrl apiURL(QString::fromStdString(api.URL()));
    s.api = [apiURL](const QString& token) { return GitHubAPI(token, apiURL); };
    s.locateCLI = [this]() -> std::optional<QString> {
      if (!ghInstalled) return std::nullopt;
      return ghPath;
    };
    s.runner = std::make_shared<SystemProcessRunner>();
    s.deviceFlow = [this]() -> std::optional<GitHubDeviceFlow> {
      if (!flowAvailable) return std::nullopt;
      return GitHubDeviceFlow(kClientID, webURL ? *webURL : web.url());
    };
    s.sleep = [this](std::shared_ptr<SignInCancel> cancel) {
      // The instant sleep only records the time asked for; the real timer holds a sign-in in its
      // waiting state until it is cancelled.
      return realSleep ? GitHubDeviceFlow::timerSleep(cancel) : sleep(cancel);
    };
    // Looked up on each call, so a model already made gets the vault that breakVault puts in
    // place.
    s.vault = [this]() -> QCoro::Task<SecretVault*> { co_return vault.get(); };
    s.isolationReason = [this] { return isolation; };
    s.copyText = [this](const QString& text) {
      copied << text;
      return true;
    };
    s.openURL = [this](const QUrl& url) { opened << url; };
    return s;
  }

  Model& make() {
    // The old model must go before its catalogue is replaced below, because it holds a plain
    // pointer to it.
    model.reset();
    catalog = std::make_unique<GitHubRepoPrefetcher>(
        [this](QString token,
               std::shared_ptr<GitHubHTTPCache>) -> QCoro::Task<GitHubRepoPrefetcher::Outcome> {
          // Notes which token a load was made with. The default repository carries the token in
          // its name, so gho_cli loads octo/gho_cli and a check can tell whose catalogue is there.
          fetched << token;
          co_return catalogs ? catalogs(token) : catalogWith("octo/" + token);
        },
        std::make_shared<GitHubHTTPCache>());
    model = std::make_unique<Model>(catalog.get(), parts());
    return *model;
  }

  // Writes to the vault directly, past the model, as another process sharing it would.
  void storeInVault(const QString& token, const QString& login) {
    testing::updateOk(*vault, [token, login](VaultContents& c) {
      c.githubToken = token;
      c.githubLogin = login;
    });
  }
  VaultContents vaultContents() { return testing::contentsOf(*vault); }
  void breakVault() {
    // The contents no longer parse, so reading, saving and removing a token through the new vault
    // object fail.
    testing::writeFileBytes(vaultFile, "not json");
    vault = std::make_unique<SecretVault>(VaultStorage::fileOnly(vaultFile),
                                          std::make_shared<SecretServiceKeychain>());
  }

  // Device-flow answers that end with a token.
  void scriptSignIn(const std::string& token, const std::string& userCode = "WDJB-MJHT") {
    // Drops the replies left from an earlier script, so a second sign-in in one test gets only its
    // own. The first poll is told to go on waiting and the second gets the token.
    web.clear();
    web.code(FakeWebHost::codeReply(900, 5, userCode));
    web.token(FakeWebHost::oauthError("authorization_pending"));
    web.token(FakeWebHost::tokenReply(token));
  }

  bool adoptPasted(Model& m, const QString& token) {
    return QCoro::waitFor(m.connectPasted(token));
  }
  void pickTargets(Model& m) {
    TargetSelection s;
    // An edit marks the selection as made by hand, so it holds one target that preselectDefault
    // will not replace.
    s.edit({repoTarget("acme/web")});
    m.choice()->set(s);
  }

  TempDir tmp{"connection"};
  FakeGitHub api;
  FakeWebHost web;
  QString ghPath = QString::fromStdString((tmp / "bin" / "gh").string());
  bool ghInstalled = true;
  bool flowAvailable = true;
  std::optional<QUrl> webURL;  // another web host than web
  bool realSleep = false;
  InstantSleep sleep;
  std::optional<QString> isolation;
  QStringList copied;
  QList<QUrl> opened;
  QStringList fetched;
  // The catalogue each token loads; by default its own repository alone.
  std::function<GitHubCatalog(const QString& token)> catalogs;
  QString vaultFile = QString::fromStdString((tmp / "data" / "vault.json").string());
  std::unique_ptr<SecretVault> vault = std::make_unique<SecretVault>(
      VaultStorage::fileOnly(vaultFile), std::make_shared<SecretServiceKeychain>());
  // Declared before the model, so it is destroyed after it.
  std::unique_ptr<GitHubRepoPrefetcher> catalog;
  std::unique_ptr<Model> model;
};

TEST_F(ConnectionTest, ANewModelIsUnconnected) {
  Model& m = make();
  // True from construction, before detect has been called.
  EXPECT_TRUE(m.isDetecting());
  EXPECT_EQ(m.mode(), Model::Mode::signIn);
  EXPECT_EQ(m.deviceSignIn()->device(), GitHubSignIn::DeviceState{});
  EXPECT_TRUE(m.selection().items().empty());
  EXPECT_FALSE(m.account() || m.source() || m.found() || m.isConnected());
  EXPECT_EQ(m.setupToken(), std::nullopt);
  EXPECT_TRUE(m.deviceSignIn()->canSignIn());
}

TEST_F(ConnectionTest, DetectionOffersGhsLoginWithoutAdoptingIt) {
  writeGh("octo", "gho_cli");
  Model& m = make();
  QCoro::waitFor(m.detect());
  ASSERT_TRUE(m.found());
  EXPECT_EQ(m.found()->source, Model::Source::githubCLI);
  EXPECT_EQ(m.found()->account.user.login, QString("octo"));
  EXPECT_EQ(m.mode(), Model::Mode::found);
  EXPECT_FALSE(m.isDetecting());
  EXPECT_FALSE(m.isConnected());
  EXPECT_EQ(fetched, QStringList({"gho_cli"})) << "the catalog loads ahead";
  // One run of each: the status is asked first and the token only because gh is signed in.
  EXPECT_EQ(ghRuns(), QStringList({"status", "token"}));

  ASSERT_TRUE(m.useFound());
  // The setup source names gh and carries no token text.
  EXPECT_EQ(m.setupToken(), TokenSource::githubCLI());
  EXPECT_EQ(m.source(), Model::Source::githubCLI);
}

TEST_F(ConnectionTest, PreferringTheDaemonsTokenSkipsGh) {
  writeGh("octo", "gho_cli");
  // Saved with white space around it; the last check expects the bare token, so it is trimmed on
  // the way out of the vault.
  storeInVault(" ghp_vault\n", "octo");
  Model& m = make();
  QCoro::waitFor(m.detect(true));
  ASSERT_TRUE(m.found());
  EXPECT_EQ(m.found()->source, Model::Source::keychain);
  EXPECT_TRUE(ghRuns().isEmpty());
  ASSERT_TRUE(m.useFound());
  EXPECT_EQ(m.setupToken(), TokenSource::existing());
  EXPECT_EQ(fetched.last(), QString("ghp_vault"));
}

TEST_F(ConnectionTest, WithoutGhTheVaultIsTriedAfterIt) {
  storeInVault("ghp_vault", "octo");
  // The script reports a login and prints a token, so only the account lookup fails and detection
  // has to move on to the vault.
  writeGh("octo", "gho_refused");  // GitHub refuses gh's token
  Model& m = make();
  QCoro::waitFor(m.detect());
  ASSERT_TRUE(m.found());
  EXPECT_EQ(m.found()->source, Model::Source::keychain);
}

TEST_F(ConnectionTest, DetectionThatFindsNothing) {
  ghInstalled = false;
  // With the vault empty and gh absent, the found mode has nothing left to show and falls back to
  // signIn, while a user who is pasting is left there.
  for (auto [before, after] : {std::pair{Model::Mode::found, Model::Mode::signIn},
                               std::pair{Model::Mode::paste, Model::Mode::paste}}) {
    Model& m = make();
    m.setMode(before);
    QCoro::waitFor(m.detect(true));
    EXPECT_FALSE(m.found());
    EXPECT_EQ(m.mode(), after);
    EXPECT_FALSE(m.isDetecting());
  }
}

TEST_F(ConnectionTest, AnOfferLeavesTheModeAloneWhileTheUserIsBusy) {
  writeGh("octo", "gho_cli");
  Model& m = make();
  // The refusal leaves a validation error, which is what keeps the offer below from changing the
  // mode.
  EXPECT_FALSE(adoptPasted(m, "ghp_wrong"));
  EXPECT_EQ(m.validationError(),
            QString("GitHub didn't accept this token. Check that it's complete and not expired."));
  QCoro::waitFor(m.detect());
  EXPECT_TRUE(m.found());
  EXPECT_EQ(m.mode(), Model::Mode::signIn);

  // The same while a sign-in waits for the user.
  Model& waiting = make();
  // Takes effect although the model already exists, as the sleep function reads the flag when it
  // is called. The sign-in then stays in its waiting state while detection runs.
  realSleep = true;
  web.code(FakeWebHost::codeReply());
  auto signIn = waiting.deviceSignIn()->signIn();
  waitForDevice(waiting, GitHubSignIn::DeviceStatus::Waiting);
  QCoro::waitFor(waiting.detect());
  EXPECT_TRUE(waiting.found());
  EXPECT_EQ(waiting.mode(), Model::Mode::signIn);
  waiting.deviceSignIn()->cancelSignIn();
  // The cancelled sign-in is run to its end, so no coroutine is left behind when the test returns.
  EXPECT_FALSE(QCoro::waitFor(std::move(signIn)));
}

TEST_F(ConnectionTest, ConcurrentDetectionsShareOneRun) {
  writeGh("octo", "gho_cli");
  storeInVault("ghp_vault", "octo");
  Model& m = make();
  auto first = m.detect(false);
  // The first call has run up to its first wait by now and has registered its detection, so this
  // one joins it.
  auto second = m.detect(true);
  QCoro::waitFor(std::move(second));
  EXPECT_FALSE(m.isDetecting()) << "the second returns when the first ends";
  QCoro::waitFor(std::move(first));
  // Two detections on their own would have logged four runs.
  EXPECT_EQ(ghRuns(), QStringList({"status", "token"}));
  ASSERT_TRUE(m.found());
  EXPECT_EQ(m.found()->source, Model::Source::githubCLI) << "the second's preference is not used";
}

TEST_F(ConnectionTest, PreviewsAndIsolatedProcessesDetectNothing) {
  writeGh("octo", "gho_cli");
  storeInVault("ghp_vault", "octo");
  for (bool preview : {true, false}) {
    SCOPED_TRACE(preview ? "preview" : "isolated");
    Model& m = make();
    if (preview) {
      m.setPreview(true);
    } else {
      // Set after the model was made: the reason is asked for on each call, not kept from
      // construction.
      isolation = "SKELDRIN_ISOLATED_STORE=1";
    }
    QCoro::waitFor(m.detect(true));
    QCoro::waitFor(m.recheckCLI());
    // Still the initial value, since detect returned before it changed the flag.
    EXPECT_TRUE(m.isDetecting());
    EXPECT_FALSE(m.found() || m.isConnected() || m.isValidating());
    EXPECT_TRUE(ghRuns().isEmpty());
  }
  Model& m = make();
  m.setPreview(true);
  EXPECT_FALSE(QCoro::waitFor(m.deviceSignIn()->signIn()));
  // The sign-in is refused before it asks the web host for a code.
  EXPECT_EQ(web.server().Requests().size(), 0u);
}

TEST_F(ConnectionTest, UseFoundAdoptsTheOfferAndStartsAFreshSelection) {
  Model& m = make();
  EXPECT_FALSE(m.useFound());
  EXPECT_FALSE(m.isConnected());

  writeGh("octo", "gho_cli");
  // Pasted first so that gh later offers the very same token; only the source differs when the
  // offer is adopted.
  ASSERT_TRUE(adoptPasted(m, "gho_cli"));
  pickTargets(m);
  QCoro::waitFor(m.detect());
  ASSERT_TRUE(m.useFound());
  EXPECT_EQ(m.selection().items().size(), 1u) << "the same token keeps the choice";

  ASSERT_TRUE(adoptPasted(m, "ghp_pasted"));
  EXPECT_TRUE(m.selection().items().empty()) << "another token does not";
  pickTargets(m);
  // The offer still holds gho_cli while ghp_pasted is adopted, so taking it is a change of token
  // and empties the selection again.
  ASSERT_TRUE(m.useFound());
  EXPECT_TRUE(m.selection().items().empty());
}

TEST_F(ConnectionTest, APastedToken) {
  Model& m = make();
  Notifications validating(m, &Model::isValidatingChanged);
  EXPECT_FALSE(adoptPasted(m, " \n\t "));
  // Blank text is turned away before validation starts, so not even a brief change is announced.
  EXPECT_EQ(validating.count, 0);

  ASSERT_TRUE(adoptPasted(m, "  ghp_pasted \n"));
  EXPECT_EQ(m.setupToken(), TokenSource::paste("ghp_pasted"));
  EXPECT_EQ(m.source(), Model::Source::pasted);
  EXPECT_EQ(m.account()->user.login, QString("octo"));
  EXPECT_FALSE(m.isValidating());

  // A refused token leaves the connection and its targets.
  pickTargets(m);
  // The lookup fails before adopt is reached, so the token, its source and the chosen target all
  // stay.
  EXPECT_FALSE(adoptPasted(m, "ghp_refused"));
  EXPECT_EQ(m.setupToken(), TokenSource::paste("ghp_pasted"));
  EXPECT_EQ(m.selection().items().size(), 1u);
  EXPECT_EQ(m.validationError(),
            QString("GitHub didn't accept this token. Check that it's complete and not expired."));
  EXPECT_FALSE(m.isValidating());
}

// A paste of two lines, or with white space inside, is refused with a reason before GitHub is
// asked, and the connection stays as it was.
TEST_F(ConnectionTest, APastedTokenThatIsNotOneWord) {
  Model& m = make();
  ASSERT_TRUE(adoptPasted(m, "ghp_pasted"));
  pickTargets(m);
  // Forgets the lookup of the first paste, so the count of zero at the end speaks for the loop
  // alone.
  api.ClearRequests();
  for (const QString& token : testing::kHostileTokens) {
    SCOPED_TRACE(token.toStdString());
    // The outer spaces and the line break are trimmed off, so what is refused is the white space
    // within the token.
    EXPECT_FALSE(adoptPasted(m, QStringLiteral("  ") + token + QStringLiteral("\n")));
    EXPECT_EQ(m.validationError(),
              QString("This token has a space or a line break inside it. Paste the token alone, "
                      "on one line."));
    EXPECT_EQ(m.setupToken(), TokenSource::paste("ghp_pasted"));
    EXPECT_EQ(m.selection().items().size(), 1u);
    EXPECT_FALSE(m.isValidating());
  }
  EXPECT_EQ(api.TotalCount(), 0);
}

TEST_F(ConnectionTest, RecheckingGhKeepsTheChosenTargets) {
  Model& m = make();
  ASSERT_TRUE(adoptPasted(m, "ghp_pasted"));
  pickTargets(m);
  writeGh("octo", "gho_cli");
  // The token changes from ghp_pasted to gho_cli, which would empty the selection on a paste; a
  // recheck asks adopt to keep it.
  QCoro::waitFor(m.recheckCLI());
  EXPECT_EQ(m.setupToken(), TokenSource::githubCLI());
  EXPECT_EQ(m.selection().items().size(), 1u);
  EXPECT_FALSE(m.isValidating());

  // gh without a token shows nothing; a refused one shows why.
  writeGh("octo", "");
  // The script prints a blank line and exits with 0, which is taken as no token, not as a failure
  // to report.
  QCoro::waitFor(m.recheckCLI());
  EXPECT_EQ(m.validationError(), std::nullopt);
  writeGh("octo", "gho_refused");
  QCoro::waitFor(m.recheckCLI());
  EXPECT_EQ(m.validationError(),
            QString("GitHub didn't accept this token. Check that it's complete and not expired."));
  // The refused recheck leaves the connection made by the earlier one.
  EXPECT_EQ(m.source(), Model::Source::githubCLI);
}

TEST_F(ConnectionTest, ASignInStoresTheTokenWhereTheDaemonReadsIt) {
  Model& m = make();
  ASSERT_TRUE(adoptPasted(m, "ghp_pasted"));
  pickTargets(m);
  scriptSignIn("gho_device", "ABCD-1234");
  ASSERT_TRUE(QCoro::waitFor(m.deviceSignIn()->signIn(GitHubOAuth::orgScopes())));

  EXPECT_EQ(m.deviceSignIn()->device(), GitHubSignIn::DeviceState{});
  // The token is handed over as text although the vault holds it too, because the source is the
  // device flow.
  EXPECT_EQ(m.setupToken(), TokenSource::paste("gho_device"));
  EXPECT_EQ(m.source(), Model::Source::deviceFlow);
  EXPECT_EQ(m.selection().items().size(), 1u) << "the same login keeps the targets";
  EXPECT_EQ(m.daemonAccount()->user.login, QString("octo"));
  EXPECT_EQ(vaultContents().githubToken, QString("gho_device"));
  EXPECT_EQ(vaultContents().githubLogin, QString("octo"));
  EXPECT_EQ(copied, QStringList({"ABCD-1234"}));
  EXPECT_TRUE(m.deviceSignIn()->codeCopied());
  EXPECT_EQ(opened, QList<QUrl>({QUrl("https://github.com/login/device")}));
  // One wait comes before each of the two polls, pending and then token, each of the five seconds
  // that the code reply asked for.
  EXPECT_EQ(*sleep.asked,
            (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(5)}));
  // The scopes are joined by spaces and percent-encoded: %20 is the space and %3A the colon, so
  // the last one reads admin:org.
  EXPECT_EQ(web.server().Requests().front().body,
            "client_id=" + kClientID.toStdString() +
                "&scope=repo%20read%3Aorg%20user%3Aemail%20admin%3Aorg");

  // Another login starts a fresh selection.
  setUser("hubot");
  // A third token, and a login that now differs from the adopted one; both the vault and the
  // daemon account must follow it.
  scriptSignIn("gho_other");
  ASSERT_TRUE(QCoro::waitFor(m.deviceSignIn()->signIn()));
  EXPECT_TRUE(m.selection().items().empty());
  EXPECT_EQ(vaultContents().githubLogin, QString("hubot"));
  EXPECT_EQ(m.daemonAccount()->user.login, QString("hubot"));
}

TEST_F(ConnectionTest, FailedSignInsKeepTheConnectionAndTheVault) {
  const QString refusedToken =
      "GitHub refused the sign-in: GitHub didn't accept this token. Check that it's complete and "
      "not expired.";
  // Each case gives the replies to the token polls and the message expected. The first two fail at
  // the web host; in the last one the host hands out a token that the API then refuses.
  const struct {
    const char* name;
    std::vector<FakeWebHost::Reply> tokens;
    QString want;
  } cases[] = {
      {"denied", {FakeWebHost::oauthError("access_denied")}, "Sign-in was canceled on GitHub."},
      {"expired",
       {FakeWebHost::oauthError("expired_token")},
       "The code expired. Get a new one and try again."},
      {"a token GitHub's API refuses", {FakeWebHost::tokenReply("gho_refused")}, refusedToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case, so no reply or request carries over; webURL points the next
    // model at it.
    FakeWebHost host;
    ASSERT_TRUE(host.Start());
    host.code(FakeWebHost::codeReply());
    for (const auto& r : c.tokens)
      host.token(r);
    webURL = host.url();
    Model& m = make();
    ASSERT_TRUE(adoptPasted(m, "ghp_pasted"));
    EXPECT_FALSE(QCoro::waitFor(m.deviceSignIn()->signIn()));
    EXPECT_EQ(m.deviceSignIn()->device().status, GitHubSignIn::DeviceStatus::Failed);
    EXPECT_EQ(m.deviceSignIn()->device().message, c.want);
    EXPECT_EQ(m.setupToken(), TokenSource::paste("ghp_pasted"));
    // Holds for the refused token too: it is checked with GitHub before it is saved.
    EXPECT_EQ(vaultContents().githubToken, std::nullopt);
  }
}

TEST_F(ConnectionTest, AVaultThatRefusesTheTokenFailsTheSignIn) {
  breakVault();
  Model& m = make();
  scriptSignIn("gho_device");
  EXPECT_FALSE(QCoro::waitFor(m.deviceSignIn()->signIn()));
  EXPECT_TRUE(m.deviceSignIn()->device().message.startsWith(
      "GitHub refused the sign-in: Couldn't save the GitHub token: "))
      << m.deviceSignIn()->device().message.toStdString();
  // The API accepts gho_device, so the lookup succeeds; the failed save alone keeps the token from
  // being adopted.
  EXPECT_FALSE(m.isConnected());
}

TEST_F(ConnectionTest, ABuildWithoutAClientIDCannotSignIn) {
  flowAvailable = false;
  Model& m = make();
  EXPECT_FALSE(m.deviceSignIn()->canSignIn());
  EXPECT_FALSE(QCoro::waitFor(m.deviceSignIn()->signIn()));
  EXPECT_EQ(m.deviceSignIn()->device().status, GitHubSignIn::DeviceStatus::Failed);
  // The failure is shown as a state with a text of its own, with no request needed to find it out.
  EXPECT_EQ(m.deviceSignIn()->device().message, GitHubSignIn::signInUnavailableText());
}

TEST_F(ConnectionTest, CancelWhileWaitingStopsAtOnce) {
  realSleep = true;
  web.code(FakeWebHost::codeReply(900, 5));
  Model& m = make();
  auto running = m.deviceSignIn()->signIn();
  waitForDevice(m, GitHubSignIn::DeviceStatus::Waiting);
  EXPECT_EQ(m.deviceSignIn()->device().code->userCode, QString("WDJB-MJHT"));
  m.deviceSignIn()->cancelSignIn();
  // Cancelling clears the state at once, before the suspended coroutine resumes; the same check
  // after its end shows that it does not put a failure there.
  EXPECT_EQ(m.deviceSignIn()->device(), GitHubSignIn::DeviceState{});
  EXPECT_FALSE(QCoro::waitFor(std::move(running)));
  EXPECT_EQ(m.deviceSignIn()->device(), GitHubSignIn::DeviceState{});
  // The cancel came during the first wait, before a poll was sent, and the vault's file was never
  // created.
  EXPECT_EQ(web.polls(), 0);
  EXPECT_FALSE(m.isConnected());
  EXPECT_FALSE(QFileInfo::exists(vaultFile));
}

TEST_F(ConnectionTest, TheNewestSignInWins) {
  realSleep = true;
  web.code(FakeWebHost::codeReply(900, 5, "OLD1-CODE"));
  Model& m = make();
  auto older = m.deviceSignIn()->signIn();
  waitForDevice(m, GitHubSignIn::DeviceStatus::Waiting);

  // The older sign-in is already in its timed wait; the newer one gets the instant sleep and its
  // own replies.
  realSleep = false;
  scriptSignIn("gho_device", "NEW2-CODE");
  auto newer = m.deviceSignIn()->signIn();
  EXPECT_TRUE(QCoro::waitFor(std::move(newer)));
  // The older one ends with false and must not overwrite the state or the connection that the
  // newer one left.
  EXPECT_FALSE(QCoro::waitFor(std::move(older)));
  EXPECT_EQ(m.deviceSignIn()->device(), GitHubSignIn::DeviceState{});
  EXPECT_EQ(m.setupToken(), TokenSource::paste("gho_device"));
  EXPECT_EQ(copied, QStringList({"OLD1-CODE", "NEW2-CODE"}));
}

TEST_F(ConnectionTest, CopyCodeOnlyWhileWaiting) {
  Model& m = make();
  // Tried twice without a code on show: here before a sign-in has started, and below after one has
  // failed.
  m.deviceSignIn()->copyCode();
  flowAvailable = false;
  (void)QCoro::waitFor(m.deviceSignIn()->signIn());
  ASSERT_EQ(m.deviceSignIn()->device().status, GitHubSignIn::DeviceStatus::Failed);
  m.deviceSignIn()->copyCode();
  EXPECT_TRUE(copied.isEmpty());
  EXPECT_FALSE(m.deviceSignIn()->codeCopied());
}

TEST_F(ConnectionTest, ARejectedTokenIsDroppedWithItsOffer) {
  writeGh("octo", "gho_cli");
  Model& m = make();
  QCoro::waitFor(m.detect());
  ASSERT_TRUE(m.useFound());
  // Lets the load finish, so the check further down shows that a loaded catalogue was emptied.
  QCoro::waitFor(catalog->settle());
  pickTargets(m);
  // Another mode than the expected one, so that the move to signIn can be seen.
  m.setMode(Model::Mode::paste);
  m.tokenRejected("The daemon's setup refused the token.");
  EXPECT_FALSE(m.found());
  EXPECT_FALSE(m.isConnected());
  EXPECT_EQ(m.mode(), Model::Mode::signIn);
  EXPECT_EQ(m.validationError(), QString("The daemon's setup refused the token."));
  EXPECT_TRUE(m.selection().items().empty());
  EXPECT_FALSE(catalog->catalog());

  // A pasted token's refusal leaves gh's offer.
  QCoro::waitFor(m.detect());
  ASSERT_TRUE(adoptPasted(m, "ghp_pasted"));
  m.tokenRejected("refused");
  // The adopted source was pasted and the offer's is gh, so the two differ and the offer stays.
  EXPECT_TRUE(m.found());
}

TEST_F(ConnectionTest, SignOut) {
  storeInVault("ghp_vault", "octo");
  // A second secret in the same vault, there to show that signing out removes the GitHub token
  // alone.
  testing::updateOk(*vault,
                    [](VaultContents& c) { c.adminTokens["http://127.0.0.1:8825"] = "adm"; });
  Model& m = make();
  QCoro::waitFor(m.detect(true));
  ASSERT_TRUE(m.useFound());
  // Fills in the daemon's account, so that its clearing by the sign-out can be checked.
  QCoro::waitFor(m.loadDaemonAccount());
  ASSERT_TRUE(m.daemonAccount());
  ASSERT_TRUE(QCoro::waitFor(m.signOut()));
  EXPECT_FALSE(m.isConnected() || m.found() || m.daemonAccount());
  EXPECT_EQ(m.mode(), Model::Mode::signIn);
  EXPECT_EQ(vaultContents().githubToken, std::nullopt);
  EXPECT_EQ(vaultContents().adminTokens.size(), 1u);
}

TEST_F(ConnectionTest, SignOutKeepsGhsOfferAndInAPreviewTheVault) {
  writeGh("octo", "gho_cli");
  storeInVault("ghp_vault", "octo");
  Model& m = make();
  QCoro::waitFor(m.detect());
  ASSERT_TRUE(m.useFound());
  // Switched on only now, because a preview would have detected nothing. The sign-out then drops
  // the connection in memory and skips the vault.
  m.setPreview(true);
  ASSERT_TRUE(QCoro::waitFor(m.signOut()));
  EXPECT_FALSE(m.isConnected());
  EXPECT_TRUE(m.found()) << "gh's login stays offered";
  EXPECT_EQ(vaultContents().githubToken, QString("ghp_vault"));
}

TEST_F(ConnectionTest, ASignOutTheVaultRefusesChangesNothing) {
  writeGh("octo", "gho_cli");
  Model& m = make();
  QCoro::waitFor(m.detect());
  ASSERT_TRUE(m.useFound());
  pickTargets(m);
  // The model is already connected; its next request for the vault gets the broken one.
  breakVault();
  const auto out = QCoro::waitFor(m.signOut());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.startsWith("Couldn't remove the GitHub token: "));
  // The removal is tried before anything is dropped, so the connection, the offer and the target
  // are all still there.
  EXPECT_TRUE(m.isConnected());
  EXPECT_TRUE(m.found());
  EXPECT_EQ(m.selection().items().size(), 1u);
}

TEST_F(ConnectionTest, TheDaemonsAccount) {
  Model& m = make();
  storeInVault("ghp_vault", "octo");
  QCoro::waitFor(m.loadDaemonAccount());
  ASSERT_TRUE(m.daemonAccount());
  EXPECT_EQ(m.daemonAccount()->user.login, QString("octo"));

  // A refused token keeps the account last seen and says why.
  storeInVault("ghp_revoked", "octo");
  QCoro::waitFor(m.loadDaemonAccount());
  EXPECT_TRUE(m.daemonAccount());
  EXPECT_EQ(m.daemonAccountError(),
            QString("GitHub didn't accept this token. Check that it's complete and not expired."));

  // No token clears both.
  testing::updateOk(*vault, [](VaultContents& c) { c.githubToken.reset(); });
  QCoro::waitFor(m.loadDaemonAccount());
  EXPECT_FALSE(m.daemonAccount() || m.daemonAccountError());

  breakVault();
  QCoro::waitFor(m.loadDaemonAccount());
  // This text comes from the failed read of the vault; GitHub is not asked.
  EXPECT_TRUE(m.daemonAccountError().value_or("").startsWith("Couldn't read the GitHub token: "));
}

TEST_F(ConnectionTest, PreselectionTakesTheDefaultRepositoryOnlyOnce) {
  Model& m = make();
  Notifications selection(*m.choice(), &TargetChoice::changed);
  // Neither a catalogue nor configured targets, so there is nothing to select.
  m.preselectDefault();
  EXPECT_TRUE(m.selection().items().empty());
  EXPECT_EQ(selection.count, 0) << "nothing to tell before the catalogue";

  ASSERT_TRUE(adoptPasted(m, "ghp_pasted"));
  QCoro::waitFor(catalog->settle());
  m.preselectDefault();
  // The default comes from the catalogue that the adopted token loaded.
  EXPECT_EQ(m.choice()->targets(), QStringList({"octo/ghp_pasted"}));
  EXPECT_EQ(selection.count, 1);
  m.preselectDefault();
  EXPECT_EQ(selection.count, 1) << "told only when the choice changed";

  TargetSelection edited;
  // An edit down to nothing still counts as made by hand, so the empty selection must not be
  // filled again.
  edited.edit({});
  m.choice()->set(edited);
  m.preselectDefault();
  EXPECT_TRUE(m.selection().items().empty());
}

// The daemon's configured targets take the default's place, in their order, whatever the
// signed-in account's catalogue lists: each as the catalogue lists it; one it lacks looked up on
// its own over the API, or standing alone when GitHub does not show it; offline all stand alone.
TEST_F(ConnectionTest, AConfiguredDaemonsTargetsArePreselectedWhateverTheCatalogueHolds) {
  catalogs = [](const QString& token) {
    // Tokens other than ghp_pasted get only their own repository, which is what the last part of
    // the test relies on.
    if (token != "ghp_pasted") return catalogWith("octo/" + token);
    return GitHubCatalog(
        {GitHubRepo::make(1, "octo/ghp_pasted", true, "main", "octo", std::nullopt, true),
         GitHubRepo::make(7, "Acme/api", false, "trunk", "Acme", std::nullopt, true)},
        {"Acme"});
  };
  // Beyond the catalogue's newest pushes, but GitHub shows it to the token.
  api.SetRepo("other/repo", {.isPrivate = true, .id = 42, .defaultBranch = "dev"});
  // Six texts give the four targets below: the spaces around acme/api are trimmed, acme/API is the
  // same repository in other letters, and the text that names no target is dropped.
  const QStringList configured{"org:acme",     " acme/api ", "Octo/GHP_pasted",
                               "not a target", "acme/API",   "other/repo"};
  const QStringList asConfigured{"org:acme", "acme/api", "Octo/GHP_pasted", "other/repo"};
  Model& m = make();
  const auto lookedUp = [&] {
    for (const GitHubRepo& r : m.selection().repos()) {
      // A stand-alone record bears the same name, so the id of 42 is what shows that the looked-up
      // record has taken its place.
      if (r.fullName == "other/repo") return r.id == 42;
    }
    return false;
  };

  // Offline, nothing is known of them but what the configuration says: kept as it says.
  m.preselectDefault(configured);
  EXPECT_EQ(m.choice()->targets(), asConfigured);
  EXPECT_FALSE(m.selection().isUserEdited());

  // Signed in, the catalogue's records take their places, and the one it lacks is looked up.
  ASSERT_TRUE(adoptPasted(m, "ghp_pasted"));
  QCoro::waitFor(catalog->settle());
  m.preselectDefault(configured);
  // preselectDefault does not wait for its lookups, so the event loop has to run until the record
  // arrives.
  ASSERT_TRUE(testsupport::eventually(lookedUp));
  EXPECT_EQ(m.choice()->targets(),
            QStringList({"org:Acme", "Acme/api", "octo/ghp_pasted", "other/repo"}));
  EXPECT_FALSE(m.selection().isUserEdited());
  const std::vector<GitHubRepo> repos = m.selection().repos();
  // The organisation is a target but not a repository, so four targets give three records, in the
  // configured order.
  ASSERT_EQ(repos.size(), 3u);
  EXPECT_EQ(repos[0].id, 7);
  EXPECT_EQ(repos[0].defaultBranch, "trunk");
  // The branch dev exists only in the API's answer, as the catalogue does not list other/repo.
  EXPECT_EQ(repos[2].defaultBranch, "dev");
  EXPECT_TRUE(m.selection().hasPublicRepo());

  // Only into an untouched selection, as the default.
  TargetSelection edited;
  edited.edit({});
  m.choice()->set(edited);
  m.preselectDefault({"octo/ghp_pasted"});
  EXPECT_TRUE(m.selection().items().empty());

  // Another account, whose catalogue lists none of them: still the configured targets, never its
  // default repository; what GitHub shows it is looked up.
  ASSERT_TRUE(adoptPasted(m, "gho_other"));
  QCoro::waitFor(catalog->settle());
  m.preselectDefault(configured);
  ASSERT_TRUE(testsupport::eventually(lookedUp));
  // The configured spelling remains, as this catalogue has no record to correct it, and
  // octo/gho_other is not added.
  EXPECT_EQ(m.choice()->targets(), asConfigured);
}

}  // namespace
}  // namespace skeldrin::app::github_connection_test
