// Both clients against the real daemon: `skeldrin setup` with the token on standard input, then
// `skeldrin serve`, against the fake GitHub API and the fake runner distribution. On loopback the
// daemon trusts the app's header; from another address of this machine, inside a network
// namespace of the test's own, it wants the admin token.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <qcoro/qcorotask.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SkeldrinCore/status/daemonclient.h"
#include "SkeldrinCore/status/statusclient.h"
#include "SkeldrinCore/status/testing/printers.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"
#include "tests/support/runner/fake_runner.h"
#include "tests/support/runner/offer.h"
#include "tests/support/temp/temp.h"

extern char** environ;

namespace skeldrin::app::daemon_live_test {
namespace {

namespace fs = std::filesystem;
namespace process = testsupport::process;
namespace fake = testsupport::runner;
using namespace std::chrono_literals;

constexpr std::string_view kGitHubToken = "ghp_clientsLiveTestToken0123456789";
// Set in the copy of this program that runs inside the network namespace.
constexpr const char* kInsideNamespace = "SKELDRIN_TEST_INSIDE_NETNS";
// The address the namespace gives its loopback device besides 127.0.0.1.
constexpr std::string_view kOtherAddress = "10.99.0.1";

template <class T>
T await(QCoro::Task<T> task) {
  return QCoro::waitFor(std::move(task));
}

// A program on PATH or in the system folders that PATH of a plain user may lack.
std::optional<fs::path> findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// One daemon with one slot for acme/web, set up and served from a home of its own, listening on
// host.
class LiveDaemon {
 public:
  explicit LiveDaemon(std::string host) : host_(std::move(host)) {}

  ~LiveDaemon() {
    if (serve_) {
      serve_->Signal(SIGTERM);
      (void)serve_->Wait(60s);
    }
    gh_.Stop();
    archives_.Stop();
    process::CollectOrphans();
  }

  // The fakes, the configuration through `skeldrin setup`, and the runner's script.
  void Prepare(const std::string& runnerScript) {
    ASSERT_TRUE(gh_.Start());
    gh_.SetAcceptedTokens({std::string(kGitHubToken)});
    gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    const auto offered = fake::OfferDownload(gh_, archives_, home_ / "archives");
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(control_.SetScript("default", runnerScript));
    port_ = process::UnusedPort();
    const auto setup = Run({"setup", "--token-stdin", "--target", "acme/web", "--size", "1",
                            "--listen", host_ + ":" + std::to_string(port_)},
                           std::string(kGitHubToken) + "\n");
    ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  }

  // `skeldrin admin-token`: makes the token when there is none and prints it.
  std::string AdminToken() const {
    const auto o = Run({"admin-token"});
    EXPECT_EQ(o.code, 0) << o.err;
    return o.out.substr(0, o.out.find('\n'));
  }

  // Starts `skeldrin serve` and waits until the status shows the slot in the given state.
  void Serve(SlotState until) {
    serve_ = std::make_unique<process::Child>(SKELDRIN_BINARY, std::vector<std::string>{"serve"},
                                              process::Options{.env = env()});
    const StatusClient client(BaseURL());
    std::optional<Status> last;
    const bool reached = process::Eventually(
        [&] {
          auto st = await(client.fetchStatus());
          if (st) last = *st;
          return st && st->slots.size() == 1 && st->slots[0].state == until;
        },
        90s);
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
  const fake::Control& Control() const { return control_; }
  std::string Log() const { return serve_ ? serve_->Err() : ""; }

 private:
  std::vector<std::string> env() const {
    return {"HOME=" + home_.path().string(), "SKELDRIN_ISOLATED_STORE=1",
            "SKELDRIN_GITHUB_API=" + gh_.URL(), "SKELDRIN_DNSSD=" + (home_ / "no-dns-sd").string(),
            "FAKE_RUNNER_CONTROL=" + control_.Dir().string()};
  }

  process::Outcome Run(const std::vector<std::string>& args, std::string input = "") const {
    return process::Run(SKELDRIN_BINARY, args, {.env = env(), .input = std::move(input)});
  }

  std::string host_;
  testsupport::TempDir home_{"skeldrin-live-daemon"};
  testsupport::FakeGitHub gh_;
  fake::ArchiveServer archives_;
  fake::Control control_{home_ / "control"};
  int port_ = 0;
  std::unique_ptr<process::Child> serve_;
};

class LiveDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { process::BecomeSubreaper(); }
};

TEST_F(LiveDaemonTest, BothClientsOnLoopback) {
  LiveDaemon daemon("127.0.0.1");
  // The runner takes a job at once and finishes it on cue, then ends as one-job runners do.
  ASSERT_NO_FATAL_FAILURE(daemon.Prepare("listen; job build; await finish; done build; exit 0"));
  ASSERT_NO_FATAL_FAILURE(daemon.Serve(SlotState::busy));

  const auto status = await(StatusClient(daemon.BaseURL()).fetchStatus());
  ASSERT_TRUE(status) << status.error().description().toStdString();
  ASSERT_EQ(status->slots.size(), 1u);
  const QString slot = status->slots[0].name;
  EXPECT_FALSE(slot.isEmpty());
  EXPECT_EQ(status->mode, DaemonMode::active);
  EXPECT_FALSE(status->version.isEmpty());

  const DaemonClient client(daemon.BaseURL());
  EXPECT_EQ(await(client.fetchBusyCount()), 1);
  EXPECT_EQ(await(client.fetchVersion()), status->version);
  EXPECT_EQ(await(client.fetchMode()), DaemonRunMode::active);

  // A busy slot is not recycled without force: the daemon's words come through.
  EXPECT_EQ(await(client.recycle(slot)),
            std::unexpected(DaemonClientError::conflict(
                "recycle " + slot +
                " (job \"build\"): slot is running a job; retry with force=1 to kill it anyway")));
  // The daemon decodes the name the client encoded.
  EXPECT_EQ(await(client.recycle("no such slot?")),
            std::unexpected(DaemonClientError::notFound(
                "recycle \"no such slot?\": unknown slot: no such slot?")));

  // From loopback the app's header is enough: a wrong admin token does not stand in the way.
  const DaemonClient wrongToken(daemon.BaseURL(), QStringLiteral("not-the-admin-token"));
  EXPECT_EQ(await(wrongToken.requestDrain()), DaemonRunMode::draining);
  EXPECT_EQ(await(client.fetchMode()), DaemonRunMode::draining);

  // The job ends, the runner with it, and the fleet is drained.
  ASSERT_TRUE(daemon.Control().Cue("finish"));
  EXPECT_TRUE(
      process::Eventually([&] { return await(client.fetchMode()) == DaemonRunMode::drained; }, 60s))
      << daemon.Log();
  EXPECT_EQ(await(client.fetchBusyCount()), 0);

  using Done = std::expected<void, DaemonClientError>;
  EXPECT_EQ(await(client.requestResume()), Done());
  EXPECT_EQ(await(client.fetchMode()), DaemonRunMode::active);
}

// Inside a user and network namespace of its own, the loopback device also carries
// kOtherAddress; the daemon listens there and the clients connect there, so the daemon sees a
// peer that is not loopback and nothing leaves the namespace.
void fromAnotherAddress() {
  const auto ip = findProgram("ip");
  ASSERT_TRUE(ip);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "set", "lo", "up"},
        std::vector<std::string>{"addr", "add", std::string(kOtherAddress) + "/8", "dev", "lo"}}) {
    const auto o = process::Run(*ip, args);
    ASSERT_EQ(o.code, 0) << "ip failed: " << o.err;
  }

  LiveDaemon daemon{std::string(kOtherAddress)};
  ASSERT_NO_FATAL_FAILURE(daemon.Prepare("listen; idle"));
  const std::string adminToken = daemon.AdminToken();
  ASSERT_GE(adminToken.size(), 32u);
  ASSERT_NO_FATAL_FAILURE(daemon.Serve(SlotState::idle));

  const auto refused = std::unexpected(DaemonClientError::unauthorized(
      "this action requires a request from this machine (loopback) or a valid admin token in "
      "the Authorization: Bearer header"));
  const DaemonClient noToken(daemon.BaseURL());
  const DaemonClient wrongToken(daemon.BaseURL(), QStringLiteral("x").repeated(40));
  for (const DaemonClient& c : {noToken, wrongToken}) {
    EXPECT_EQ(await(c.requestDrain()), refused);
    EXPECT_EQ(await(c.requestResume()), refused);
    EXPECT_EQ(await(c.recycle("any")), refused);
  }
  EXPECT_EQ(await(noToken.fetchMode()), DaemonRunMode::active);  // reading needs no token

  const DaemonClient admin(daemon.BaseURL(), QString::fromStdString(adminToken));
  const auto drained = await(admin.requestDrain());
  ASSERT_TRUE(drained) << drained.error().description().toStdString();
  EXPECT_TRUE(*drained == DaemonRunMode::draining || *drained == DaemonRunMode::drained);
  EXPECT_TRUE(
      process::Eventually([&] { return await(admin.fetchMode()) == DaemonRunMode::drained; }, 60s))
      << daemon.Log();
}

TEST_F(LiveDaemonTest, FromAnotherAddressTheAdminTokenIsNeeded) {
  if (std::getenv(kInsideNamespace)) {
    fromAnotherAddress();
    return;
  }
  const auto unshare = findProgram("unshare");
  if (!unshare) GTEST_SKIP() << "unshare (util-linux) is not installed";
  ASSERT_TRUE(findProgram("ip")) << "ip (iproute2) is not installed; scripts/install-deps adds it";
  const auto probe = process::Run(*unshare, {"-Urn", "true"});
  if (probe.code != 0) {
    GTEST_SKIP() << "user and network namespaces are not allowed here: " << probe.err;
  }

  // This program again, running only this test, inside the namespace.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    env.emplace_back(*e);
  env.push_back(std::string(kInsideNamespace) + "=1");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  const auto inside = process::Run(
      *unshare, {"-Urn", fs::read_symlink("/proc/self/exe").string(), filter}, {.env = env});
  EXPECT_EQ(inside.code, 0) << inside.out << inside.err;
  EXPECT_NE(inside.out.find("[  PASSED  ] 1 test"), std::string::npos) << inside.out;
}

}  // namespace
}  // namespace skeldrin::app::daemon_live_test
