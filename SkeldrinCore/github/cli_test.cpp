/*
 * Checks the search for gh, the reading of its status text and the two commands that run it. The
 * search-order and parsing tests work on given strings, while the run tests start a real shell
 * script named gh through SystemProcessRunner. That script leaves its arguments in a file beside
 * itself, so a test can check the command line as well as the result. Rewriting the script between
 * calls changes the tool's answer but not its path.
 */
#include "SkeldrinCore/github/cli.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <filesystem>
#include <string>

#include "SkeldrinCore/github/testing/printers.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::github_cli_test {
namespace {

using testsupport::TempDir;

GitHubCLIStatus signedIn(std::optional<QString> account) {
  return {GitHubCLIStatus::SignedIn{std::move(account)}};
}

// A gh of the test's own: a shell script that records its arguments beside itself.
QString writeTool(const std::filesystem::path& dir, const std::string& body) {
  std::filesystem::create_directories(dir);
  const QString path = QString::fromStdString((dir / "gh").string());
  QFile f(path);
  // Truncate lets a test write a second script over the first at the same path, with nothing left
  // of a longer old body.
  EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // The arguments are recorded before body runs, so the record exists even when body ends in an
  // exit.
  f.write(
      QByteArray::fromStdString("#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\n" + body));
  // Closing flushes the buffered text, which must be in the file before a test runs it.
  f.close();
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

QString argsOf(const std::filesystem::path& dir) {
  QFile f(QString::fromStdString((dir / "args").string()));
  // A tool that was not started leaves no record; this text sets that apart from a run without
  // arguments, which would read as empty.
  if (!f.open(QIODevice::ReadOnly)) return "(not run)";
  return QString::fromUtf8(f.readAll()).trimmed();
}

TEST(GitHubCLILocate, FollowsTheCompletedSearchPath) {
  // The empty entry between the two colons adds no candidate: the paths asked for go from /a/gh
  // straight to /b/gh.
  const QMap<QString, QString> env{{"PATH", "/a::/b"}, {"HOME", "/home/u"}};
  const struct {
    const char* name;
    QSet<QString> executable;
    std::optional<QString> want;
  } cases[] = {
      {"the user's PATH first", {"/b/gh", "/opt/homebrew/bin/gh"}, "/b/gh"},
      {"the first tool folder next",
       {"/opt/homebrew/bin/gh", "/usr/local/bin/gh"},
       "/opt/homebrew/bin/gh"},
      {"the user's own bin last", {"/home/u/.local/bin/gh"}, "/home/u/.local/bin/gh"},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QStringList asked;
    const auto got = GitHubCLI::locate(env, [&](const QString& p) {
      asked << p;
      return c.executable.contains(p);
    });
    EXPECT_EQ(got, c.want);
    // Only a search that finds nothing has to try each candidate, so the full order is compared in
    // that case alone.
    if (!c.want) {
      EXPECT_EQ(asked, QStringList({"/a/gh", "/b/gh", "/opt/homebrew/bin/gh", "/usr/local/bin/gh",
                                    "/home/u/.local/bin/gh"}));
    }
  }
}

TEST(GitHubCLILocate, ANonExecutableFileIsNoTool) {
  TempDir tmp("gh-locate");
  const QString plain = QString::fromStdString((tmp / "plain").string());
  std::filesystem::create_directories(tmp / "plain");
  QFile f(plain + "/gh");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  const QString tool = writeTool(tmp / "tool", "exit 0\n");
  // With HOME inside the temporary folder, a gh in the real user's .local/bin cannot be found.
  const QString home = QString::fromStdString(tmp.path().string());
  // No predicate is passed, so the real file decides: plain/gh exists but has no execute
  // permission.
  EXPECT_EQ(GitHubCLI::locate({{"PATH", plain}, {"HOME", home}}), std::nullopt);
  // The search must pass over the unusable file in the first folder and go on to the second.
  EXPECT_EQ(GitHubCLI::locate({{"PATH", plain + ":" + QFileInfo(tool).path()}, {"HOME", home}}),
            tool);
}

TEST(GitHubCLIAccount, CutsTheLoginAfterAMarker) {
  // In the fourth text "(" follows the first marker at once, so the " as " marker is tried and
  // gives hubot. A second blank after "account" likewise leaves the login empty. Markers are
  // matched with their case, which is why "GitHub.com" finds nothing.
  const struct {
    QString in;
    std::optional<QString> want;
  } cases[] = {
      {"github.com\n  ✓ Logged in to github.com account octocat (keyring)\n", "octocat"},
      {"✓ Logged in to github.com as mona (oauth_token)", "mona"},
      {"github.com account mona", "mona"},
      {"Logged in to github.com account (keyring) and github.com as hubot", "hubot"},
      {"Logged in to github.com account  x", std::nullopt},
      {"Logged in to GitHub.com account octocat", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.toStdString());
    EXPECT_EQ(GitHubCLI::account(c.in), c.want);
  }
}

TEST(GitHubCLIInterpret, OnlyTheExitCodeDecidesSignedIn) {
  EXPECT_EQ(GitHubCLI::interpret({0, "", "Logged in to github.com account octo (keyring)"}),
            signedIn("octo"));
  // Signed in does not require a known login: the account simply stays unset. In the next check
  // exit 1 outweighs a text that names one.
  EXPECT_EQ(GitHubCLI::interpret({0, "all good", ""}), signedIn(std::nullopt));
  EXPECT_EQ(GitHubCLI::interpret({1, "Logged in to github.com account octo", ""}),
            GitHubCLIStatus{GitHubCLIStatus::SignedOut{}});
  EXPECT_TRUE(signedIn(std::nullopt).isSignedIn());
  EXPECT_FALSE(GitHubCLIStatus{GitHubCLIStatus::Checking{}}.isSignedIn());
}

// Gives each test its own temporary folder, so scripts and argument records do not carry over, and
// a runner that starts real processes.
class GitHubCLIRun : public ::testing::Test {
 protected:
  TempDir tmp{"gh-run"};
  SystemProcessRunner runner;
};

TEST_F(GitHubCLIRun, StatusRunsTheToolForTheHost) {
  // The script answers on stderr only, so the login is found only if that stream is read too.
  const QString gh = writeTool(
      tmp / "bin",
      "echo 'github.com' >&2\necho '  Logged in to github.com account octo (keyring)' >&2\n");
  EXPECT_EQ(QCoro::waitFor(GitHubCLI::status(runner, gh)), signedIn("octo"));
  EXPECT_EQ(argsOf(tmp / "bin"), QString("auth status --hostname github.com"));

  writeTool(tmp / "bin", "echo 'You are not logged into any GitHub hosts.' >&2\nexit 1\n");
  EXPECT_EQ(QCoro::waitFor(GitHubCLI::status(runner, gh)),
            GitHubCLIStatus{GitHubCLIStatus::SignedOut{}});
}

TEST_F(GitHubCLIRun, StatusWithoutATool) {
  EXPECT_EQ(QCoro::waitFor(GitHubCLI::status(runner, std::nullopt)),
            GitHubCLIStatus{GitHubCLIStatus::NotInstalled{}});
  // A path that leads nowhere differs from having no path: the run is attempted and its failure
  // reported. Only the start of the message is compared, as the rest is the runner's own
  // description.
  const QString missing = QString::fromStdString((tmp / "missing" / "gh").string());
  const auto status = QCoro::waitFor(GitHubCLI::status(runner, missing));
  const auto* failed = std::get_if<GitHubCLIStatus::Failed>(&status.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->message.startsWith("Couldn't run " + missing + ": "))
      << failed->message.toStdString();
}

TEST_F(GitHubCLIRun, TokenIsTrimmedAndNeedsExitZeroAndText) {
  const QString gh = writeTool(tmp / "bin", "printf ' gho_abc\\n'\n");
  EXPECT_EQ(QCoro::waitFor(GitHubCLI::token(runner, gh)), QString("gho_abc"));
  EXPECT_EQ(argsOf(tmp / "bin"), QString("auth token --hostname github.com"));

  const GitHubCLITokenError noToken{"gh has no token for github.com. Run gh auth login."};
  // Three causes share one error: no output, only white space, and a nonzero exit even though a
  // token was printed.
  for (const std::string body : {"exit 0\n", "printf '  \\n'\n", "echo gho_x\nexit 4\n"}) {
    SCOPED_TRACE(body);
    writeTool(tmp / "bin", body);
    EXPECT_EQ(QCoro::waitFor(GitHubCLI::token(runner, gh)), std::unexpected(noToken));
  }
  EXPECT_EQ(QCoro::waitFor(GitHubCLI::token(runner, std::nullopt)),
            std::unexpected(GitHubCLITokenError{"The GitHub CLI isn't installed."}));
  const QString missing = QString::fromStdString((tmp / "none" / "gh").string());
  const auto failed = QCoro::waitFor(GitHubCLI::token(runner, missing));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().description().startsWith("Couldn't run " + missing + ": "));
}

}  // namespace
}  // namespace skeldrin::app::github_cli_test
