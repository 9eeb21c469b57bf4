#pragma once

// The real daemon for the clients' tests: `skeldrin setup` with a GitHub token on standard input,
// then `skeldrin serve` against the fake GitHub API and the fake runner distribution, from a home
// of its own. And a test body run again inside a user and network namespace of its own, where
// the loopback device also carries an address that is not loopback.
//
// The including test defines SKELDRIN_BINARY, the daemon program.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <qcoro/qcorotask.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SkeldrinCore/status/statusclient.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"
#include "tests/support/runner/fake_runner.h"
#include "tests/support/runner/offer.h"
#include "tests/support/temp/temp.h"

extern char** environ;

namespace skeldrin::app::testing_status {

// The address the namespace gives its loopback device besides 127.0.0.1.
inline constexpr std::string_view kOtherAddress = "10.99.0.1";

// One daemon with one slot for acme/web, set up and served from a home of its own, listening on
// host.
class LiveDaemon {
 public:
  static constexpr std::string_view kGitHubToken = "ghp_clientsLiveTestToken0123456789";

  explicit LiveDaemon(std::string host) : host_(std::move(host)) {}

  ~LiveDaemon() {
    if (serve_) {
      serve_->Signal(SIGTERM);
      (void)serve_->Wait(std::chrono::seconds(60));
    }
    gh_.Stop();
    archives_.Stop();
    testsupport::process::CollectOrphans();
  }

  // The fakes, the configuration through `skeldrin setup`, and the runner's script.
  void Prepare(const std::string& runnerScript) {
    ASSERT_TRUE(gh_.Start());
    gh_.SetAcceptedTokens({std::string(kGitHubToken)});
    gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    const auto offered = testsupport::runner::OfferDownload(gh_, archives_, home_ / "archives");
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(control_.SetScript("default", runnerScript));
    port_ = testsupport::process::UnusedPort();
    const auto setup = Run({"setup", "--token-stdin", "--target", "acme/web", "--size", "1",
                            "--listen", host_ + ":" + std::to_string(port_)},
                           std::string(kGitHubToken) + "\n");
    ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
    // The slot starts whatever room this machine has left on its disk.
    QFile file(QString::fromStdString((home_.path() / ".skeldrin" / "config.json").string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.errorString().toStdString();
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonObject capacity = config.value(QStringLiteral("capacity")).toObject();
    capacity.insert(QStringLiteral("diskPerSlotGB"), 1);
    capacity.insert(QStringLiteral("reservedDiskGB"), 0);
    config.insert(QStringLiteral("capacity"), capacity);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(config).toJson());
  }

  // `skeldrin admin-token`: makes the token when there is none and prints it.
  std::string AdminToken() const {
    const auto o = Run({"admin-token"});
    EXPECT_EQ(o.code, 0) << o.err;
    return o.out.substr(0, o.out.find('\n'));
  }

  // Starts `skeldrin serve` and waits until the status shows the slot in the given state.
  void Serve(SlotState until) {
    serve_ = std::make_unique<testsupport::process::Child>(
        SKELDRIN_BINARY, std::vector<std::string>{"serve"},
        testsupport::process::Options{.env = env()});
    const StatusClient client(BaseURL());
    std::optional<Status> last;
    const bool reached = testsupport::process::Eventually(
        [&] {
          auto st = QCoro::waitFor(client.fetchStatus());
          if (st) last = *st;
          return st && st->slots.size() == 1 && st->slots[0].state == until;
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(reached) << "slot state "
                         << (last && !last->slots.empty()
                                 ? rawValue(last->slots[0].state).toStdString()
                                 : "none")
                         << "\n"
                         << serve_->Err();
  }

  QUrl BaseURL() const {
    return QUrl(QString::fromStdString("http://" + host_ + ":" + std::to_string(port_)));
  }
  const testsupport::runner::Control& Control() const { return control_; }
  std::string Log() const { return serve_ ? serve_->Err() : ""; }

 private:
  std::vector<std::string> env() const {
    return {"HOME=" + home_.path().string(), "SKELDRIN_ISOLATED_STORE=1",
            "SKELDRIN_GITHUB_API=" + gh_.URL(), "SKELDRIN_DNSSD=" + (home_ / "no-dns-sd").string(),
            "FAKE_RUNNER_CONTROL=" + control_.Dir().string()};
  }

  testsupport::process::Outcome Run(const std::vector<std::string>& args,
                                    std::string input = "") const {
    return testsupport::process::Run(SKELDRIN_BINARY, args,
                                     {.env = env(), .input = std::move(input)});
  }

  std::string host_;
  testsupport::TempDir home_{"skeldrin-live-daemon"};
  testsupport::FakeGitHub gh_;
  testsupport::runner::ArchiveServer archives_;
  testsupport::runner::Control control_{home_ / "control"};
  int port_ = 0;
  std::unique_ptr<testsupport::process::Child> serve_;
};

// Runs body in a copy of this test program, running only the current test, inside a user and
// network namespace of its own whose loopback device also carries kOtherAddress; nothing
// leaves the namespace. Skips the test where such namespaces are not allowed.
inline void inNetworkNamespace(const std::function<void()>& body) {
  // Set in the copy of this program that runs inside the namespace.
  constexpr const char* kInside = "SKELDRIN_TEST_INSIDE_NETNS";
  if (std::getenv(kInside)) {
    const auto ip = testsupport::process::FindProgram("ip");
    ASSERT_TRUE(ip);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"link", "set", "lo", "up"},
          std::vector<std::string>{"addr", "add", std::string(kOtherAddress) + "/8", "dev",
                                   "lo"}}) {
      const auto o = testsupport::process::Run(*ip, args);
      ASSERT_EQ(o.code, 0) << "ip failed: " << o.err;
    }
    body();
    return;
  }
  const auto unshare = testsupport::process::FindProgram("unshare");
  if (!unshare) GTEST_SKIP() << "unshare (util-linux) is not installed";
  ASSERT_TRUE(testsupport::process::FindProgram("ip"))
      << "ip (iproute2) is not installed; scripts/install-deps adds it";
  const auto probe = testsupport::process::Run(*unshare, {"-Urn", "true"});
  if (probe.code != 0) {
    GTEST_SKIP() << "user and network namespaces are not allowed here: " << probe.err;
  }

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    env.emplace_back(*e);
  env.push_back(std::string(kInside) + "=1");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const auto inside = testsupport::process::Run(
      *unshare, {"-Urn", std::filesystem::read_symlink("/proc/self/exe").string(), filter},
      {.env = env});
  EXPECT_EQ(inside.code, 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
}

}  // namespace skeldrin::app::testing_status
