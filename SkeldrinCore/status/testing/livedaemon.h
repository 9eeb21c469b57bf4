#pragma once

// The real daemon for the app's live tests: `skeldrin setup` with a GitHub token on standard
// input, or a configuration the test writes, then `skeldrin serve` against the fake GitHub API
// and the fake runner distribution, from a home of its own or the test's.
//
// The including test defines SKELDRIN_BINARY, the daemon program, and links skeldrin_config.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SkeldrinCore/status/statusclient.h"
#include "internal/config/config.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/netns.h"
#include "tests/support/process/process.h"
#include "tests/support/runner/fake_runner.h"
#include "tests/support/runner/offer.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::app::testing_status {

using testsupport::process::inNetworkNamespace;
using testsupport::process::kOtherAddress;

// One daemon for acme/web, listening on a port of its own on host: one slot set up by
// `skeldrin setup` (Prepare), or the test's own configuration (PrepareWritten).
class LiveDaemon {
 public:
  static constexpr std::string_view kGitHubToken = "ghp_clientsLiveTestToken0123456789";

  struct Options {
    std::string host = "127.0.0.1";
    // The daemon's HOME, which the test keeps; a temporary folder of the daemon's own if empty.
    std::filesystem::path home{};
    // More of the daemon's environment ("TZ=...").
    std::vector<std::string> env{};
  };

  explicit LiveDaemon(std::string host) : LiveDaemon(Options{.host = std::move(host)}) {}
  explicit LiveDaemon(Options options)
      : options_(std::move(options)),
        home_(options_.home.empty() ? ownHome_.emplace("skeldrin-live-daemon").path()
                                    : options_.home) {}

  ~LiveDaemon() {
    Stop();
    gh_.Stop();
    archives_.Stop();
    testsupport::process::CollectOrphans();
  }

  // The fakes, the configuration through `skeldrin setup`, and the runner's script.
  void Prepare(const std::string& runnerScript) {
    ASSERT_NO_FATAL_FAILURE(startFakes(runnerScript));
    const auto setup =
        Run({"setup", "--token-stdin", "--target", "acme/web", "--size", "1", "--listen", listen()},
            std::string(kGitHubToken) + "\n");
    ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
    const auto text = config::ReadFile(ConfigPath());
    ASSERT_TRUE(text) << text.error().Text();
    const auto config = config::Decode(*text, ConfigPath());
    ASSERT_TRUE(config) << config.error().Text();
    ASSERT_NO_FATAL_FAILURE(WriteConfig(*config));
  }

  // The fakes and the runner's script, and config as the daemon's file; serve takes the token
  // from its environment.
  void PrepareWritten(const std::string& runnerScript, const config::Config& config) {
    ASSERT_NO_FATAL_FAILURE(startFakes(runnerScript));
    written_ = true;
    ASSERT_NO_FATAL_FAILURE(WriteConfig(config));
  }

  // Writes config as the daemon's file, listening on the daemon's address, with a disk budget
  // any machine has room for. A running daemon reads it at its next start.
  void WriteConfig(config::Config config) {
    config.Listen = listen();
    // The slots start whatever room this machine has left on its disk.
    config::Capacity capacity = config.Capacity.value_or(config::Capacity{});
    capacity.DiskPerSlotGB = 1;
    capacity.ReservedDiskGB = 0;
    config.Capacity = capacity;
    const auto saved = config::Save(ConfigPath(), config);
    ASSERT_TRUE(saved) << saved.error().Text();
  }

  // `skeldrin admin-token`: makes the token when there is none and prints it.
  std::string AdminToken() const {
    const auto o = Run({"admin-token"});
    EXPECT_EQ(o.code, 0) << o.err;
    return o.out.substr(0, o.out.find('\n'));
  }

  // Starts `skeldrin serve`.
  void Start() {
    std::vector<std::string> env = this->env();
    if (written_) env.push_back("SKELDRIN_GITHUB_TOKEN=" + std::string(kGitHubToken));
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    serve_ = std::make_unique<testsupport::process::Child>(
        SKELDRIN_BINARY, std::vector<std::string>{"serve"},
        testsupport::process::Options{.env = std::move(env)});
  }

  // Starts `skeldrin serve` and waits until the status shows its one slot in the given state.
  void Serve(SlotState until) {
    Start();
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

  // Stops serve, as the service manager does, and waits for it to exit.
  void Stop() {
    if (!serve_) return;
    serve_->Signal(SIGTERM);
    (void)serve_->Wait(std::chrono::seconds(60));
    serve_.reset();
  }

  QUrl BaseURL() const {
    return QUrl(QString::fromStdString("http://" + options_.host + ":" + std::to_string(port_)));
  }
  int Port() const { return port_; }
  std::filesystem::path ConfigPath() const { return home_ / ".skeldrin" / "config.json"; }
  const testsupport::runner::Control& Control() const { return control_; }
  std::string Log() const { return serve_ ? serve_->Err() : ""; }

 private:
  void startFakes(const std::string& runnerScript) {
    ASSERT_TRUE(gh_.Start());
    gh_.SetAcceptedTokens({std::string(kGitHubToken)});
    gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    const auto offered = testsupport::runner::OfferDownload(gh_, archives_, home_ / "archives");
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(control_.SetScript("default", runnerScript));
    port_ = testsupport::process::UnusedPort();
  }

  std::string listen() const { return options_.host + ":" + std::to_string(port_); }

  std::vector<std::string> env() const {
    return {"HOME=" + home_.string(), "SKELDRIN_ISOLATED_STORE=1",
            "SKELDRIN_GITHUB_API=" + gh_.URL(), "SKELDRIN_DNSSD=" + (home_ / "no-dns-sd").string(),
            "FAKE_RUNNER_CONTROL=" + control_.Dir().string()};
  }

  testsupport::process::Outcome Run(const std::vector<std::string>& args,
                                    std::string input = "") const {
    return testsupport::process::Run(SKELDRIN_BINARY, args,
                                     {.env = env(), .input = std::move(input)});
  }

  Options options_;
  std::optional<testsupport::TempDir> ownHome_;
  std::filesystem::path home_;
  testsupport::FakeGitHub gh_;
  testsupport::runner::ArchiveServer archives_;
  testsupport::runner::Control control_{home_ / "control"};
  bool written_ = false;
  int port_ = 0;
  std::unique_ptr<testsupport::process::Child> serve_;
};

}  // namespace skeldrin::app::testing_status
