// The real `skeldrin serve` as a child process, against the fake GitHub API and the fake runner
// distribution: start-up, status, runner registration, drain, and the stop on a signal.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/skeldrin/serve.h"
#include "cmd/skeldrin/testutil.h"
#include "internal/base/file.h"
#include "internal/github/client.h"
#include "internal/launchd/launchd.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/netns.h"
#include "tests/support/process/process.h"
#include "tests/support/runner/fake_runner.h"

namespace skeldrin::cmd {
namespace {

namespace fs = std::filesystem;
namespace fake = testsupport::runner;
namespace process = testsupport::process;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Route = testsupport::FakeGitHub::Route;
using Reply = testsupport::FakeGitHub::Reply;

// Runners that outlive the daemon would be handed to us instead of to init: collect them.
class subreaper : public ::testing::Environment {
 public:
  void SetUp() override { process::BecomeSubreaper(); }
};
[[maybe_unused]] ::testing::Environment* const subreaperEnv =
    ::testing::AddGlobalTestEnvironment(new subreaper);

// A temporary home with a configuration, the fake GitHub API and the fake runner distribution.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gh_.Start());
    gh_.SetAcceptedTokens({"tok"});
    gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    auto archive = fake::BuildArchive(home_.Dir() / "archives", "2.321.0", fake::HostArch());
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_TRUE(archives_.Start());
    offer(*archive);
    ASSERT_TRUE(control_.SetScript("default", "pid runner.pid; listen; idle"));
    port_ = testing::UnusedPort();
    writeConfig(R"({"targets":["acme/web"],"size":1})");
  }

  void TearDown() override { process::CollectOrphans(); }

  // GitHub offers the archive as the runner distribution.
  void offer(const fake::Archive& archive) {
    archives_.Add(archive);
    gh_.SetDownloads({{.os = "linux",
                       .arch = fake::HostArch(),
                       .url = archives_.URLFor(archive.filename),
                       .filename = archive.filename,
                       .sha256 = archive.sha256}});
  }

  // extra: further members of the configuration, each with a comma before it.
  void writeConfig(const std::string& pool, const std::string& extra = "") {
    writeConfigAt(configPath(), port_, pool, extra);
  }
  void writeConfigAt(const fs::path& path, int port, const std::string& pool,
                     const std::string& extra = "") {
    const std::string text = R"({"listen":"127.0.0.1:)" + std::to_string(port) + "\"" + extra +
                             R"(,"dataDir":")" + (home_.Dir() / "data").string() +
                             R"(","pools":[)" + pool +
                             // Slots start whatever room this machine has left on its disk.
                             R"(],"capacity":{"diskPerSlotGB":1,"reservedDiskGB":0}})";
    ASSERT_TRUE(base::WriteFileAtomic(path, text));
  }
  fs::path configPath() const { return home_.Dir() / "config.json"; }
  // A config of one slot that listens on listen.
  bool writeListenConfig(const std::string& listen) const {
    const std::string text = R"({"listen":")" + listen + R"(","dataDir":")" +
                             (home_.Dir() / "data").string() +
                             R"(","pools":[{"targets":["acme/web"],"size":1}],)"
                             R"("capacity":{"diskPerSlotGB":1,"reservedDiskGB":0}})";
    return static_cast<bool>(base::WriteFileAtomic(configPath(), text));
  }

  std::vector<std::string> env(const std::string& token = "tok") const {
    return {"HOME=" + home_.Dir().string(),
            "SKELDRIN_ISOLATED_STORE=1",
            "SKELDRIN_GITHUB_TOKEN=" + token,
            "SKELDRIN_GITHUB_API=" + gh_.URL(),
            "SKELDRIN_DNSSD=" + (home_.Dir() / "no-dns-sd").string(),
            "FAKE_RUNNER_CONTROL=" + control_.Dir().string()};
  }

  std::unique_ptr<process::Child> serve(const std::string& token = "tok", bool blockStops = false,
                                        const fs::path& config = {}) {
    return std::make_unique<process::Child>(
        SKELDRIN_BINARY,
        std::vector<std::string>{"serve", "--config", config.empty() ? configPath() : config},
        process::Options{.env = env(token), .blockStops = blockStops});
  }

  httplib::Client api() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(10s);
    return c;
  }
  nlohmann::json status() const {
    auto res = api().Get("/api/status");
    if (!res || res->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(res->body, nullptr, false);
  }
  // Polls the status until cond holds for it; body is the last one read, as sent.
  bool waitStatus(const std::function<bool(const nlohmann::json&)>& cond, std::string& body) const {
    return process::Eventually(
        [&] {
          auto res = api().Get("/api/status");
          body = res && res->status == 200 ? res->body : "";
          auto st = nlohmann::json::parse(body, nullptr, false);
          return st.is_object() && cond(st);
        },
        60s);
  }
  // The jobs the slots completed, and the events that say a runner failed.
  int jobsCompleted() const {
    int n = 0;
    for (const auto& sl : status().value("slots", nlohmann::json::array()))
      n += sl.value("jobsCompleted", 0);
    return n;
  }
  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    for (const auto& e : status().value("events", nlohmann::json::array())) {
      const std::string msg = e.value("message", "");
      if (e.value("kind", "") == "error" || msg.find("exited with code") != std::string::npos) {
        if (msg.find("exited with code 0") == std::string::npos) out.push_back(msg);
      }
    }
    return out;
  }
  // Every runner takes a job that runs until the test cues "finish"; true once the slot is busy.
  bool runALongJob() const {
    if (!control_.SetScript("default", "pid runner.pid; listen; job build; await finish")) {
      return false;
    }
    return process::Eventually([&] { return slotState() == "busy"; }, 60s);
  }
  // Ends the job the runner runs, and waits until the daemon counts it done.
  bool finishTheJob() const {
    if (!control_.Cue("finish", "done build")) return false;
    return process::Eventually([&] { return jobsCompleted() >= 1; }, 60s);
  }
  // Waits until the first slot is in state; body is the status read last.
  bool waitSlotState(const std::string& state, std::string& body) const {
    return waitStatus(
        [&](const nlohmann::json& st) {
          return st.contains("slots") && !st["slots"].empty() &&
                 st["slots"][0].value("state", "") == state;
        },
        body);
  }
  std::string slotState() const {
    auto st = status();
    if (!st.contains("slots") || st["slots"].empty()) return "";
    return st["slots"][0].value("state", "");
  }

  // A copy of the daemon in a folder the service commands take as lasting (not a temporary one,
  // wherever this build lies): the user's own home, else /var/tmp. Removed with the test.
  fs::path lastingBinary() {
    if (!binCopy_) {
      fs::path parent = "/var/tmp";
      if (const passwd* pw = ::getpwuid(::getuid());
          pw != nullptr && pw->pw_dir != nullptr &&
          !launchd::IsTransientPlace(std::string(pw->pw_dir) + "/") &&
          ::access(pw->pw_dir, W_OK) == 0) {
        parent = pw->pw_dir;
      }
      binCopy_.emplace("skeldrin-service-test", parent);
      fs::copy_file(SKELDRIN_BINARY, binCopy_->path() / "skeldrin");
    }
    return binCopy_->path() / "skeldrin";
  }

  testing::TempHome home_;
  std::optional<testsupport::TempDir> binCopy_;
  testsupport::FakeGitHub gh_;
  fake::ArchiveServer archives_;
  fake::Control control_{home_.Dir() / "control"};
  int port_ = 0;
};

TEST_F(ServeTest, RunsARunnerDrainsAndStopsOnSigterm) {
  // GitHub hiccups once during the start-up check: a warning, not a failed start.
  gh_.ScriptNext(Route::ListRuns, Reply::Error(502, "Bad Gateway"), 1, "acme/web");
  auto d = serve();
  ASSERT_TRUE(d->WaitForErr("\"msg\":\"Bonjour advertising off\",\"bonjour\":false")) << d->Err();
  EXPECT_THAT(d->Err(),
              HasSubstr(R"("msg":"skeldrin starting","version":"0.3.0","listen":"127.0.0.1:)"));
  // The configuration lives in HOME, which the log shows as "~".
  EXPECT_THAT(d->Err(), HasSubstr(R"("config":"~/config.json")"));
  EXPECT_THAT(d->Err(), HasSubstr(R"("level":"WARN","msg":"startup GitHub check failed; the )"
                                  R"(supervisor will keep retrying","err":"read workflow runs )"
                                  R"(of acme/web: )"));

  auto health = api().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // The runner registers, starts and reports "Listening for Jobs": the slot turns idle.
  ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s))
      << status().dump() << "\n"
      << d->Err();
  EXPECT_EQ(gh_.IssuedJITConfigs().size(), 1u);
  auto runnerPID = control_.PID("runner.pid");
  ASSERT_TRUE(runnerPID);
  nlohmann::json st = status();
  EXPECT_EQ(st["dashboardURL"], "http://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(st["lanURLs"], nlohmann::json::array());
  EXPECT_THAT(st.value("lanError", ""), HasSubstr("so only this computer can open it"));

  // Drain as the command line does: the idle runner is deregistered and stopped.
  auto drained = api().Post("/api/drain", httplib::Headers{{"X-Skeldrin-Request", "cli"}}, "",
                            "application/json");
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->status, 202) << drained->body;
  EXPECT_THAT(drained->body, HasSubstr(R"("ok":true)"));
  ASSERT_TRUE(process::Eventually([&] { return status().value("mode", "") == "drained"; }, 60s))
      << status().dump();
  EXPECT_GE(gh_.Count(Route::DeleteRunner), 1);
  EXPECT_TRUE(process::Eventually([&] { return process::Ended(*runnerPID); }, 30s));

  d->Signal(SIGTERM);
  auto code = d->Wait(60s);
  ASSERT_TRUE(code) << "serve did not stop\n" << d->Err();
  EXPECT_EQ(*code, 0) << d->Err();
  const std::string err = d->Err();
  EXPECT_THAT(err, HasSubstr(R"("msg":"skeldrin shutting down","deadline":"45s")"));
  EXPECT_THAT(err, HasSubstr(R"("msg":"skeldrin stopped")"));
  EXPECT_THAT(err, Not(HasSubstr("exited with error")));
}

// A drain whose body passes the daemon's bound is refused however the body is framed, and the
// fleet stays as it was; within the bound, the same chunked drain is done.
TEST_F(ServeTest, AChunkedDrainPastTheBodyBoundIsRefusedAndDrainsNothing) {
  auto d = serve();
  ASSERT_TRUE(d->WaitForErr("\"msg\":\"skeldrin starting\"")) << d->Err();
  ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
  const auto drain = [&](const std::string& body) {
    return "POST /api/drain HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nX-Skeldrin-Request: cli\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
  };
  std::string kibChunks;
  for (int i = 0; i < 3 * 1024; ++i)
    kibChunks += "400\r\n" + std::string(1024, 'c') + "\r\n";
  std::string trailers = "0\r\n";
  while (trailers.size() < (1 << 20))
    trailers += "X-Trailer: " + std::string(1024, 't') + "\r\n";
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"a chunk of 10^30 bytes", "1000000000000000000000000000000\r\nabc\r\n0\r\n\r\n"},
           {"a chunk of 2^64+1 bytes", "10000000000000001\r\nabc\r\n0\r\n\r\n"},
           {"3 MiB in 1 KiB chunks", kibChunks + "0\r\n\r\n"},
           {"a 100 KiB chunk extension",
            "5;" + std::string(100 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n"},
           {"1 MiB of trailers", trailers + "\r\n"}}) {
    SCOPED_TRACE(name);
    const std::string answer = process::SendWhileReading(port_, drain(body));
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 ")) << answer.substr(0, 200);
  }
  EXPECT_EQ(status().value("mode", ""), "active");
  EXPECT_THAT(d->Err(), Not(HasSubstr("drain requested")));

  const std::string answer = process::SendWhileReading(port_, drain("2\r\n{}\r\n0\r\n\r\n"));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 202 ")) << answer;
  EXPECT_THAT(answer, HasSubstr(R"("ok":true)"));
  EXPECT_TRUE(process::Eventually([&] { return status().value("mode", "") == "drained"; }, 60s))
      << status().dump();
  d->Signal(SIGTERM);
  auto code = d->Wait(60s);
  ASSERT_TRUE(code) << "serve did not stop\n" << d->Err();
  EXPECT_EQ(*code, 0) << d->Err();
}

// A daemon open to the network names its dashboard by the machine's name, which opens only where
// an mDNS resolver answers for it; status prints beside it the address it reached, which opens
// here. In a network namespace of the test's own, so that listening on every address reaches
// no network.
TEST_F(ServeTest, StatusPrintsTheAddressThatOpensHereBesideTheLANOne) {
  process::inNetworkNamespace([&] {
    const std::string text = R"({"listen":"0.0.0.0:)" + std::to_string(port_) + R"(","dataDir":")" +
                             (home_.Dir() / "data").string() +
                             R"(","pools":[{"targets":["acme/web"],"size":1}],)"
                             R"("capacity":{"diskPerSlotGB":1,"reservedDiskGB":0}})";
    ASSERT_TRUE(base::WriteFileAtomic(configPath(), text));
    auto d = serve();
    std::string body;
    ASSERT_TRUE(
        waitStatus([](const nlohmann::json& st) { return st.contains("dashboardURL"); }, body))
        << d->Err();
    const auto st = nlohmann::json::parse(body);
    ASSERT_FALSE(st["lanURLs"].empty()) << body;
    const std::string lan = st["dashboardURL"];
    const std::string here = "http://127.0.0.1:" + std::to_string(port_);
    ASSERT_NE(lan, here);

    const auto o = process::Run(SKELDRIN_BINARY, {"status", "--url", here}, {.env = env()});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("\ndashboard " + lan + " on the local network, " + here +
                                 " on this computer\n"));
    d->Signal(SIGTERM);
    EXPECT_TRUE(d->Wait(60s)) << d->Err();
  });
}

// A daemon answers at the address it listens on, however that address is spelt: the address
// setup prints for its config opens the status.
TEST_F(ServeTest, AnswersAtTheAddressItListensOn) {
  process::inNetworkNamespace([&] {
    const std::string port = std::to_string(port_);
    for (const std::string& listen :
         {"127.0.0.2:" + port, "[::ffff:127.0.0.1]:" + port, "[0:0:0:0:0:ffff:7f00:2]:" + port}) {
      SCOPED_TRACE(listen);
      ASSERT_TRUE(writeListenConfig(listen));
      auto d = serve();
      ASSERT_TRUE(d->WaitForErr("\"msg\":\"skeldrin starting\"")) << d->Err();
      const auto url = config::LocalURL(listen, std::nullopt);
      ASSERT_TRUE(url);
      const auto o = process::Run(SKELDRIN_BINARY, {"status", "--url", *url}, {.env = env()});
      EXPECT_EQ(o.code, 0) << o.err;
      EXPECT_THAT(o.out, HasSubstr("slots 1")) << o.err;
      d->Signal(SIGTERM);
      EXPECT_TRUE(d->Wait(60s)) << d->Err();
    }
  });
}

// A daemon listening on every address answers at each address of the machine, in its spellings:
// loopback ones beyond 127.0.0.1, another of the machine's, localhost.
TEST_F(ServeTest, AWildcardListenAnswersAtEveryAddressOfTheMachine) {
  process::inNetworkNamespace([&] {
    const std::string port = std::to_string(port_);
    const std::string other(process::kOtherAddress);
    for (const std::string& listen :
         {"0.0.0.0:" + port, ":" + port, "[::]:" + port, "[0:0:0:0:0:0:0:0]:" + port}) {
      SCOPED_TRACE(listen);
      ASSERT_TRUE(writeListenConfig(listen));
      auto d = serve();
      ASSERT_TRUE(d->WaitForErr("\"msg\":\"skeldrin starting\"")) << d->Err();
      for (const std::string& host :
           std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.1.2.3", other, "localhost",
                                    "[::ffff:127.0.0.2]", "[::1]"}) {
        SCOPED_TRACE(host);
        if (host == "[::1]" && listen.starts_with("0.0.0.0")) continue;  // IPv4 only
        const auto o = process::Run(
            SKELDRIN_BINARY, {"status", "--url=http://" + host + ":" + port}, {.env = env()});
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_THAT(o.out, HasSubstr("slots 1")) << o.err;
      }
      d->Signal(SIGTERM);
      EXPECT_TRUE(d->Wait(60s)) << d->Err();
    }
  });
}

TEST_F(ServeTest, SignalsStopARunningFleetAndASecondSignalChangesNothing) {
  auto d = serve("tok", /*blockStops=*/true);
  ASSERT_TRUE(d->WaitForErr("\"msg\":\"skeldrin starting\"")) << d->Err();
  ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
  auto runnerPID = control_.PID("runner.pid");
  ASSERT_TRUE(runnerPID);

  d->Signal(SIGINT);
  ASSERT_TRUE(d->WaitForErr("skeldrin shutting down", 60s));
  d->Signal(SIGTERM);
  auto code = d->Wait(60s);
  ASSERT_TRUE(code) << "serve did not stop\n" << d->Err();
  EXPECT_EQ(*code, 0) << d->Err();
  EXPECT_THAT(d->Err(), HasSubstr(R"("msg":"skeldrin stopped")"));
  // The supervisor stopped its runner on the way out; nothing is left behind.
  EXPECT_TRUE(process::Ended(*runnerPID));
}

// A second daemon on the same data folder, with a configuration of its own, is refused before it
// touches anything there; the first one's job runs to its end.
TEST_F(ServeTest, ASecondDaemonOnTheDataFolderIsRefusedAndTheJobRunsOn) {
  auto first = serve();
  ASSERT_TRUE(runALongJob()) << first->Err();
  const int registered = static_cast<int>(gh_.IssuedJITConfigs().size());

  const fs::path other = home_.Dir() / "other.json";
  writeConfigAt(other, testing::UnusedPort(), R"({"targets":["acme/web"],"size":1})");
  auto second = serve("tok", false, other);
  auto code = second->Wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(second->Err(),
              HasSubstr(fmt::format("skeldrin: another skeldrin serve is using the data folder "
                                    "{} (pid {}, config {}, listening on 127.0.0.1:{}); one "
                                    "daemon per data folder",
                                    (home_.Dir() / "data").string(), first->PID(),
                                    configPath().string(), port_)))
      << second->Err();
  EXPECT_EQ(gh_.Count(Route::DeleteRunner), 0);
  EXPECT_EQ(static_cast<int>(gh_.IssuedJITConfigs().size()), registered);

  // The lock is the folder's own: a file of it cleaned away does not let a second daemon in.
  fs::remove(home_.Dir() / "data" / "serve.lock");
  auto third = serve("tok", false, other);
  code = third->Wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(third->Err(), HasSubstr("another skeldrin serve is using the data folder"));
  EXPECT_EQ(gh_.Count(Route::DeleteRunner), 0);

  ASSERT_TRUE(finishTheJob()) << status().dump();
  EXPECT_THAT(failures(), ::testing::IsEmpty()) << status().dump();
  first->Signal(SIGTERM);
  auto firstCode = first->Wait(60s);
  ASSERT_TRUE(firstCode);
  EXPECT_EQ(*firstCode, 0) << first->Err();

  // Once the first has stopped, the second starts on the same folder.
  auto again = serve("tok", false, other);
  EXPECT_TRUE(again->WaitForErr("\"msg\":\"skeldrin starting\"")) << again->Err();
  again->Signal(SIGTERM);
  EXPECT_TRUE(again->Wait(60s));
}

// What a session sends beside the user's own stop leaves the job running: a closed terminal's or
// a tool's SIGHUP, a background write's SIGTTOU, SIGPIPE, a stray kill's or a log tool's SIGUSR1,
// SIGUSR2 and SIGALRM, those of limits, I/O, timers and real-time signals, SIGSYS and SIGTRAP sent
// by another process, and a log nobody reads any more.
// Ctrl+\'s SIGQUIT is a stop that cleans up, as Ctrl+C's.
TEST_F(ServeTest, SessionSignalsLeaveTheJobRunningAndSigquitStopsCleanly) {
  for (const bool closedLog : {false, true}) {
    SCOPED_TRACE(closedLog ? "log nobody reads" : "signals");
    auto d = std::make_unique<process::Child>(
        SKELDRIN_BINARY, std::vector<std::string>{"serve", "--config", configPath()},
        process::Options{.env = env(), .closeStderr = closedLog});
    ASSERT_TRUE(runALongJob()) << d->Err();
    auto runnerPID = control_.PID("runner.pid");
    ASSERT_TRUE(runnerPID);
    for (int sig : {SIGHUP, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGIO, SIGPWR, SIGVTALRM,
                    SIGPROF, SIGXFSZ, SIGXCPU, SIGRTMIN, SIGRTMIN + 3, SIGRTMAX}) {
      SCOPED_TRACE(sig);
      d->Signal(sig);
      // The daemon still answers, and its runner still runs the job.
      ASSERT_EQ(slotState(), "busy") << d->Err();
      EXPECT_FALSE(d->Wait(0ms));
    }
    // Nor do the fault signals when another process sends them, in each way it can. Not under
    // ThreadSanitizer, whose runtime takes fault signals as its own.
#if !defined(__SANITIZE_THREAD__)
    for (int sig : {SIGSYS, SIGTRAP}) {
      const std::pair<const char*, std::function<void()>> sends[] = {
          {"kill", [&] { d->Signal(sig); }},
          {"sigqueue", [&] { ::sigqueue(d->PID(), sig, sigval{}); }},
          {"tgkill", [&] { ::syscall(SYS_tgkill, d->PID(), d->PID(), sig); }},
      };
      for (const auto& [how, send] : sends) {
        SCOPED_TRACE(fmt::format("{} by {}", sig, how));
        send();
        ASSERT_EQ(slotState(), "busy") << d->Err();
        EXPECT_FALSE(d->Wait(0ms));
      }
    }
#endif
    const int beforeFinish = gh_.Count(Route::DeleteRunner);
    ASSERT_TRUE(finishTheJob()) << status().dump() << d->Err();
    EXPECT_THAT(failures(), ::testing::IsEmpty()) << status().dump();
    ASSERT_TRUE(process::Eventually([&] { return slotState() == "busy"; }, 60s));
    runnerPID = control_.PID("runner.pid");
    ASSERT_TRUE(runnerPID);

    // The finished runner's registration may still be on its way out after the next one is busy:
    // counted before the stop, not as the stop's.
    (void)process::Eventually([&] { return gh_.Count(Route::DeleteRunner) > beforeFinish; }, 10s);
    const int deletes = gh_.Count(Route::DeleteRunner);
    d->Signal(SIGQUIT);
    auto code = d->Wait(60s);
    ASSERT_TRUE(code) << d->Err();
    EXPECT_EQ(*code, 0) << d->Err();
    if (!closedLog) {
      EXPECT_THAT(d->Err(), HasSubstr(R"("msg":"skeldrin stopped")"));
    }
    // The runner that took the next job was stopped; its registration stays with the job.
    EXPECT_TRUE(process::Eventually([&] { return process::Ended(*runnerPID); }, 30s));
    EXPECT_EQ(gh_.Count(Route::DeleteRunner), deletes);
    ::unlink((control_.Dir() / "runner.pid").c_str());
  }
}

// The service commands beside a service that runs a job: install-service rewrites the unit
// without stopping it and says how to take it; uninstall-service refuses, naming the job and the
// drain first; only --force stops it. The fake systemctl stops the daemon as systemd would.
TEST_F(ServeTest, TheServiceCommandsLeaveARunningJobAlone) {
  auto d = serve();
  ASSERT_TRUE(runALongJob()) << d->Err();
  const std::string slot = status()["slots"][0].value("name", "");

  const fs::path bin = home_.Dir() / "bin";
  const fs::path calls = home_.Dir() / "systemctl.log";
  fs::create_directories(bin);
  ASSERT_TRUE(base::WriteFileAtomic(
      bin / "systemctl",
      fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\ncase \"$2\" in\n  is-active) echo active;;\n"
                  "  stop) kill -TERM {};;\nesac\nexit 0\n",
                  calls.string(), d->PID()),
      {.mode = 0755}));
  const fs::path unit = home_.Dir() / ".config/systemd/user/com.skeldrin.daemon.service";
  auto text = launchd::RenderUnit(SKELDRIN_BINARY, configPath().string());
  ASSERT_TRUE(text) << text.error();
  fs::create_directories(unit.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(unit, *text));
  const fs::path skeldrin = lastingBinary();
  auto run = [&](std::vector<std::string> args) {
    return process::Run(skeldrin, args,
                        {.env = {"HOME=" + home_.Dir().string(), "SKELDRIN_ISOLATED_STORE=1",
                                 "PATH=" + bin.string() + ":/usr/bin:/bin"}});
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  const std::string job = slot + " (job \"build\")";

  auto o = run({"install-service", "--config", configPath().string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("The service is running jobs (" + job +
                               "), so it was not restarted: it keeps its old unit until it is. A "
                               "restart ends running jobs, so first let them finish: skeldrin "
                               "drain --wait --url " +
                               url +
                               ". Then restart it: systemctl --user restart "
                               "com.skeldrin.daemon.service; then run skeldrin resume --url " +
                               url + "\n"));
  o = run({"uninstall-service"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("skeldrin: the service is running jobs (" + job +
                               "); uninstalling stops it and ends them. Let them finish first: "
                               "skeldrin drain --wait --url " +
                               url +
                               ", then run uninstall-service again; or end them now with "
                               "uninstall-service --force"));
  EXPECT_TRUE(fs::exists(unit));
  EXPECT_THAT(testing::readFile(calls), Not(HasSubstr("stop")));
  EXPECT_THAT(testing::readFile(calls), HasSubstr("--user enable com.skeldrin.daemon.service\n"));

  // A config edited on disk since the daemon started (another port, a typo) cannot ask the
  // daemon: the running service counts as busy, and neither command stops it.
  const std::string served = testing::readFile(configPath());
  const int port = port_;
  for (const bool typo : {false, true}) {
    SCOPED_TRACE(typo ? "a typo" : "another port");
    if (typo) {
      ASSERT_TRUE(base::WriteFileAtomic(configPath(), "{\"targets\": [\"acme/web\"],,}"));
    } else {
      port_ = testing::UnusedPort();
      writeConfig(R"({"targets":["acme/web"],"size":1})");
      port_ = port;
    }
    o = run({"install-service", "--config", configPath().string()});
    // A config that does not load is refused before the unit is touched.
    if (!typo) {
      EXPECT_THAT(o.out, HasSubstr("so it was not restarted")) << o.out << o.err;
    }
    o = run({"uninstall-service"});
    EXPECT_EQ(o.code, 1) << o.out;
    EXPECT_THAT(o.err, HasSubstr("the service is running jobs (any it runs: its "));
    EXPECT_THAT(testing::readFile(calls), Not(HasSubstr("stop")));
    ASSERT_TRUE(base::WriteFileAtomic(configPath(), served));
  }
  EXPECT_EQ(slotState(), "busy");

  ASSERT_TRUE(finishTheJob()) << status().dump();
  EXPECT_THAT(failures(), ::testing::IsEmpty()) << status().dump();
  EXPECT_FALSE(d->Wait(0ms));

  o = run({"uninstall-service", "--force"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(d->Wait(60s));
}

// A job falls due as the service commands stop the service, after they found it idle: the fake
// systemctl queues it when told to stop (a runner that listens takes it then) and then stops the
// daemon as systemd would. Held from the count to the stop, the fleet takes no job there; the job
// waits and runs to its end on the fleet given back: the restarted service, or the next serve.
TEST_F(ServeTest, AJobDueAsTheServiceCommandsStopTheServiceRunsToItsEnd) {
  const fs::path bin = home_.Dir() / "bin";
  fs::create_directories(bin);
  const fs::path unit = home_.Dir() / ".config/systemd/user/com.skeldrin.daemon.service";
  auto text = launchd::RenderUnit(SKELDRIN_BINARY, configPath().string());
  ASSERT_TRUE(text) << text.error();
  const fs::path control = control_.Dir();
  const fs::path restarted = home_.Dir() / "restarted.pid";
  std::string serveEnv;
  for (const std::string& e : env())
    serveEnv += base::ShellWord(e) + " ";

  for (const bool reinstall : {true, false}) {
    SCOPED_TRACE(reinstall ? "install-service" : "uninstall-service");
    for (const char* f : {"go", "started", "finish", "runner.pid"})
      fs::remove(control / f);
    ASSERT_TRUE(control_.SetScript(
        "default",
        "pid runner.pid; listen; await go; job build; touch started; await finish; "
        "done build"));
    auto d = serve();
    ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
    const std::string stop = fmt::format(
        "  stop)\n"
        "    : > {go}\n"
        "    if kill -0 \"$(cat {pidf})\" 2>/dev/null; then\n"
        "      i=0; while [ ! -e {started} ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
        "    fi\n"
        "    kill -TERM {pid}\n"
        "    while kill -0 {pid} 2>/dev/null && [ \"$(cut -d' ' -f3 /proc/{pid}/stat)\" != Z ]; "
        "do sleep 0.1; done;;\n",
        fmt::arg("go", base::ShellWord((control / "go").string())),
        fmt::arg("pidf", base::ShellWord((control / "runner.pid").string())),
        fmt::arg("started", base::ShellWord((control / "started").string())),
        fmt::arg("pid", d->PID()));
    const std::string start = fmt::format(
        "  enable) [ \"$3\" = --now ] && {{ env {}{} serve --config {} >/dev/null 2>&1 </dev/null "
        "& echo $! > {}; }};;\n",
        serveEnv, base::ShellWord(SKELDRIN_BINARY), base::ShellWord(configPath().string()),
        base::ShellWord(restarted.string()));
    ASSERT_TRUE(base::WriteFileAtomic(
        bin / "systemctl",
        "#!/bin/sh\ncase \"$2\" in\n  is-active) echo active;;\n" + stop + start + "esac\nexit 0\n",
        {.mode = 0755}));
    fs::create_directories(unit.parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(unit, *text));

    auto o = process::Run(
        lastingBinary(),
        reinstall ? std::vector<std::string>{"install-service", "--config", configPath().string()}
                  : std::vector<std::string>{"uninstall-service"},
        {.env = {"HOME=" + home_.Dir().string(), "SKELDRIN_ISOLATED_STORE=1",
                 "PATH=" + bin.string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    auto code = d->Wait(60s);
    ASSERT_TRUE(code) << "the command stopped the service";
    EXPECT_EQ(*code, 0) << d->Err();

    // The fleet that runs next: the restarted service, or a serve started by hand.
    pid_t next = 0;
    std::unique_ptr<process::Child> again;
    if (reinstall) {
      ASSERT_TRUE(process::Eventually([&] { return fs::exists(restarted); }, 10s));
      next = std::stoi(testing::readFile(restarted));
    } else {
      again = serve();
    }
    std::string body;
    EXPECT_TRUE(waitStatus(
        [](const nlohmann::json& st) {
          return st.value("mode", "") == "active" && !st["slots"].empty() &&
                 st["slots"][0].value("state", "") == "busy";
        },
        body))
        << body;
    ASSERT_TRUE(control_.Cue("finish"));
    EXPECT_TRUE(process::Eventually([&] { return jobsCompleted() >= 1; }, 60s)) << status().dump();
    EXPECT_THAT(failures(), ::testing::IsEmpty()) << status().dump();
    if (reinstall) {
      ::kill(next, SIGTERM);
      EXPECT_TRUE(process::Eventually([&] { return process::Ended(next); }, 60s));
      process::CollectOrphans();
      fs::remove(restarted);
    } else {
      again->Signal(SIGTERM);
      EXPECT_TRUE(again->Wait(60s));
    }
  }
}

// A service command that holds the fleet for its count and is then ended, by a signal it can
// catch or by SIGKILL, gives the fleet back: at once, or once the daemon sees it gone. Nothing of
// the hold is written down: a restart starts active. A drain of the user's own stays as it was,
// and outlives the restart.
TEST_F(ServeTest, AServiceCommandEndedWhileItHoldsTheFleetGivesItBack) {
  const fs::path bin = home_.Dir() / "bin";
  fs::create_directories(bin);
  const fs::path stopping = home_.Dir() / "stopping";
  const fs::path letGo = home_.Dir() / "let-go";
  // systemd's stop never ends here: the command is ended while it waits for it.
  ASSERT_TRUE(base::WriteFileAtomic(
      bin / "systemctl",
      fmt::format("#!/bin/sh\ncase \"$2\" in\n  is-active) echo active;;\n  stop) : > {};"
                  " i=0; while [ ! -e {} ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done;;\n"
                  "esac\nexit 0\n",
                  base::ShellWord(stopping.string()), base::ShellWord(letGo.string())),
      {.mode = 0755}));
  const fs::path unit = home_.Dir() / ".config/systemd/user/com.skeldrin.daemon.service";
  auto text = launchd::RenderUnit(SKELDRIN_BINARY, configPath().string());
  ASSERT_TRUE(text) << text.error();
  fs::create_directories(unit.parent_path());
  const fs::path state = home_.Dir() / "data" / "state.json";
  const fs::path skeldrin = lastingBinary();
  const std::vector<std::string> commandEnv{"HOME=" + home_.Dir().string(),
                                            "SKELDRIN_ISOLATED_STORE=1",
                                            "PATH=" + bin.string() + ":/usr/bin:/bin"};
  const std::string url = "http://127.0.0.1:" + std::to_string(port_);
  auto mode = [&] { return status().value("mode", ""); };

  auto d = serve();
  ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
  // Ends the command in the middle of its stop, once it holds the fleet.
  auto endMidStop = [&](const std::vector<std::string>& args, int sig) {
    fs::remove(stopping);
    ASSERT_TRUE(base::WriteFileAtomic(unit, *text));
    process::Child c(skeldrin, args, {.env = commandEnv});
    ASSERT_TRUE(process::Eventually([&] { return fs::exists(stopping); }, 60s))
        << c.Out() << c.Err();
    ASSERT_NE(mode(), "active") << "the command holds the fleet while it stops the service";
    c.Signal(sig);
    auto code = c.Wait(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + sig) << c.Out() << c.Err();
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install-service", "--config", configPath().string()},
        std::vector<std::string>{"uninstall-service"}}) {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGKILL}) {
      SCOPED_TRACE(fmt::format("{} ended by {}", args[0], sig));
      endMidStop(args, sig);
      std::string body;
      EXPECT_TRUE(waitStatus(
          [](const nlohmann::json& st) {
            return st.value("mode", "") == "active" && !st["slots"].empty() &&
                   st["slots"][0].value("state", "") == "idle";
          },
          body))
          << body << d->Err();
      EXPECT_THAT(testing::readFile(state), Not(HasSubstr("draining")));
    }
  }
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->Wait(60s));
  d = serve();
  ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
  EXPECT_EQ(mode(), "active");

  // The user's drain, under a command's hold that ends: still drained, and after a restart too.
  auto o = process::Run(skeldrin, {"drain", "--url", url}, {.env = commandEnv});
  ASSERT_EQ(o.code, 0) << o.err;
  endMidStop({"uninstall-service"}, SIGTERM);
  EXPECT_EQ(mode(), "drained");
  EXPECT_THAT(testing::readFile(state), HasSubstr("draining"));
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->Wait(60s));
  d = serve();
  std::string body;
  EXPECT_TRUE(
      waitStatus([](const nlohmann::json& st) { return st.value("mode", "") == "drained"; }, body))
      << body;
  ASSERT_TRUE(base::WriteFileAtomic(letGo, ""));
  d->Signal(SIGTERM);
  EXPECT_TRUE(d->Wait(60s));
}

// A daemon killed with SIGKILL while its runner runs a job leaves that runner running, writing its
// lines with no daemon to read them. The next serve watches it to its end: the slot counts busy and
// takes no other runner meanwhile, the job completes, and then the registration goes and a fresh
// runner comes up in the slot.
TEST_F(ServeTest, ARunnerLeftBusyByAKilledDaemonFinishesItsJob) {
  ASSERT_TRUE(control_.SetScript(
      "default",
      "pid runner.pid; listen; job build; await finish; say after the daemon; touch finished; "
      "done build"));
  auto d = serve();
  std::string body;
  ASSERT_TRUE(waitSlotState("busy", body)) << body << d->Err();
  const int64_t id = status()["slots"][0].value("runnerId", int64_t{0});
  ASSERT_TRUE(gh_.SetRunnerStatus("acme/web", id, "online", true));
  const auto runner = control_.PID("runner.pid");
  ASSERT_TRUE(runner);
  d->Signal(SIGKILL);
  ASSERT_TRUE(d->Wait(30s));
  ASSERT_FALSE(process::Ended(*runner));

  fs::remove(control_.Dir() / "runner.pid");
  ASSERT_TRUE(control_.SetScript("default", "pid runner.pid; listen; idle"));
  const int registrations = gh_.Count(Route::GenerateJITConfig);
  d = serve();
  ASSERT_TRUE(waitStatus(
      [](const nlohmann::json& st) {
        return st.value("summary", nlohmann::json::object()).value("busy", 0) == 1;
      },
      body))
      << body << d->Err();
  // Two looks of the daemon later, it still runs and nothing was started over it.
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(process::Ended(*runner)) << d->Err();
  EXPECT_EQ(slotState(), "busy");
  EXPECT_EQ(gh_.Count(Route::GenerateJITConfig), registrations);

  ASSERT_TRUE(control_.Cue("finish"));
  EXPECT_TRUE(control_.WaitFor("finished", 30s)) << "the job ran to its end";
  EXPECT_TRUE(process::Eventually([&] { return process::Ended(*runner); }, 30s));
  EXPECT_TRUE(waitStatus(
      [&](const nlohmann::json& st) {
        return st["slots"][0].value("state", "") == "idle" &&
               st["slots"][0].value("runnerId", int64_t{0}) != id;
      },
      body))
      << body << d->Err();
  for (const auto& r : gh_.Runners("acme/web"))
    EXPECT_NE(r.id, id) << "the ended runner's registration is gone";
  EXPECT_THAT(failures(), ::testing::IsEmpty()) << status().dump();
  d->Signal(SIGTERM);
  EXPECT_TRUE(d->Wait(60s));
}

// A runner a killed daemon left running a job finishes it, writing its lines on with no daemon to
// read them, whatever GitHub says of it or has become of its slot: GitHub lists it idle (its word
// lags), the configuration lost its slot (a lowered size), or GitHub's listing was cut before it.
// The next serve keeps it through its polls, counts its job once it ends and then retires it.
TEST_F(ServeTest, ARunnerLeftInAJobFinishesItWhateverGitHubAndTheConfigSay) {
  struct Case {
    std::string name;
    int sizeBefore = 1;
    int sizeAfter = 1;
    bool listedBusy = true;
    bool cut = false;
  };
  const Case cases[] = {
      {.name = "GitHub lists it idle", .listedBusy = false},
      {.name = "its slot gone with a lowered size", .sizeBefore = 2},
      {.name = "GitHub's listing cut before it", .cut = true},
  };
  const std::string poll = R"(,"pollIntervalSeconds":5)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(fmt::format(R"({{"targets":["acme/web"],"size":{}}})", c.sizeBefore), poll);
    ASSERT_TRUE(control_.SetScript(
        "default",
        "pid %s.pid; listen; job build; await finish-%s; done build; touch finished-%s"));
    auto d = serve();
    std::string body;
    ASSERT_TRUE(waitStatus(
        [&](const nlohmann::json& st) {
          return st.value("summary", nlohmann::json::object()).value("busy", 0) == c.sizeBefore;
        },
        body))
        << body << d->Err();
    // The slot this case turns on: the last one, which a lowered size takes away.
    const nlohmann::json slots = nlohmann::json::parse(body)["slots"];
    const nlohmann::json left = slots.back();
    const std::string slot = left.value("name", "");
    const int64_t id = left.value("runnerId", int64_t{0});
    for (const auto& s : slots) {
      ASSERT_TRUE(
          gh_.SetRunnerStatus("acme/web", s.value("runnerId", int64_t{0}), "online", c.listedBusy));
    }
    const auto runner = control_.PID(slot + ".pid");
    ASSERT_TRUE(runner);
    d->Signal(SIGKILL);
    ASSERT_TRUE(d->Wait(30s));

    ASSERT_TRUE(control_.SetScript("default", "listen; idle"));
    writeConfig(fmt::format(R"({{"targets":["acme/web"],"size":{}}})", c.sizeAfter), poll);
    if (c.cut) {
      std::vector<testsupport::FakeGitHub::Runner> runners;
      const size_t listed = size_t{github::maxRunnerPages} * github::runnersPerPage;
      for (size_t i = 0; i < listed; ++i)
        runners.push_back(
            {.id = static_cast<int64_t>(100 + i), .name = fmt::format("other-{}", i)});
      for (const auto& r : gh_.Runners("acme/web"))
        runners.push_back(r);
      gh_.SetRunners("acme/web", std::move(runners));
    }
    d = serve();
    // Kept at the start, and still running after polls that do not show it busy.
    ASSERT_TRUE(waitStatus(
        [&](const nlohmann::json& st) {
          for (const auto& e : st["events"]) {
            const std::string msg = e.value("message", "");
            if (msg.find("a previous daemon left runs a job") != std::string::npos ||
                msg.find("killed orphaned runner") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        body))
        << body.substr(0, 4000) << d->Err();
    const int polls = gh_.Count(Route::ListRunners);
    ASSERT_TRUE(
        process::Eventually([&] { return gh_.Count(Route::ListRunners) >= polls + 2; }, 60s));
    EXPECT_FALSE(process::Ended(*runner)) << status().dump().substr(0, 4000);

    // Its job ends, its last line written after the daemon that read its output died.
    for (const auto& s : slots)
      (void)control_.Cue("finish-" + s.value("name", ""));
    ASSERT_TRUE(control_.Cue("finish-" + slot));
    EXPECT_TRUE(control_.WaitFor("finished-" + slot, 30s)) << "the job ran to its end";
    EXPECT_TRUE(waitStatus(
        [&](const nlohmann::json& st) {
          for (const auto& e : st["events"]) {
            if (e.value("kind", "") == "job_finished" && e.value("slot", "") == slot) return true;
          }
          return false;
        },
        body))
        << body.substr(0, 4000) << d->Err();
    // Past the cut its registration is not known here: GitHub drops an ephemeral one with its
    // job, and the sweep of our offline ones takes what is left.
    if (!c.cut) {
      EXPECT_TRUE(process::Eventually(
          [&] {
            for (const auto& r : gh_.Requests(Route::DeleteRunner)) {
              if (r.path.ends_with(fmt::format("/runners/{}", id))) return true;
            }
            return false;
          },
          60s))
          << "the ended runner's registration goes";
    }
    d->Signal(SIGTERM);
    EXPECT_TRUE(d->Wait(60s));
    process::CollectOrphans();
    gh_.SetRunners("acme/web", {});
    for (const auto& f : fs::directory_iterator(control_.Dir())) {
      if (f.path().filename().string().starts_with("finished-") || f.path().extension() == ".pid") {
        fs::remove(f.path());
      }
    }
  }
}

// A short spell of refused tokens puts the slot on the long retry for a refused token; the first
// poll that GitHub answers with the token ends that wait, and the runner registers.
TEST_F(ServeTest, APollThatGitHubAnswersEndsTheWaitOfARefusedToken) {
  writeConfig(R"({"targets":["acme/web"],"size":1})", R"(,"pollIntervalSeconds":5)");
  gh_.ScriptNext(Route::GenerateJITConfig, Reply::Error(401, "Bad credentials"), 1);
  auto d = serve();
  std::string body;
  ASSERT_TRUE(waitSlotState("backoff", body)) << body << d->Err();
  // The retry waits five minutes: the runner comes up long before, on a poll's word.
  EXPECT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s))
      << status().dump() << d->Err();
  EXPECT_THAT(d->Err(), HasSubstr("slot retrying: GitHub accepts the token again"));
  d->Signal(SIGTERM);
  EXPECT_TRUE(d->Wait(60s));
}

// A secondary rate limit, in either of GitHub's words, told without Retry-After, with or without
// the hourly count's headers, holds the slot back a minute: not until the hourly reset, and not
// as a refused token.
TEST_F(ServeTest, ASecondaryRateLimitWaitsAMinuteNotTheHourlyReset) {
  const std::string hourLater =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + 1h)
                         .count());
  const std::vector<std::pair<std::string, std::string>> hourly{{"X-RateLimit-Remaining", "4990"},
                                                                {"X-RateLimit-Reset", hourLater}};
  const std::pair<std::string, Reply> cases[] = {
      {"secondary limit, hourly headers",
       {.status = 403,
        .body = R"({"message":"You have exceeded a secondary rate limit."})",
        .headers = hourly}},
      {"abuse detection, hourly headers",
       {.status = 403,
        .body = R"({"message":"You have triggered an abuse detection mechanism."})",
        .headers = hourly}},
      {"abuse detection, no headers",
       {.status = 403,
        .body = R"({"message":"You have triggered an abuse detection mechanism. Please wait a )"
                R"(few minutes before you try again."})"}},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    gh_.ScriptNext(Route::GenerateJITConfig, reply, 1);
    auto d = serve();
    std::string body;
    ASSERT_TRUE(waitSlotState("backoff", body)) << body << d->Err();
    auto st = nlohmann::json::parse(body);
    auto next = base::ParseRFC3339(st["slots"][0].value("nextRetryAt", ""));
    ASSERT_TRUE(next) << body;
    const base::Duration wait = next->Sub(base::Time::Now());
    EXPECT_LE(wait, 61s) << body;
    EXPECT_THAT(st["slots"][0].value("lastError", ""), Not(HasSubstr("denied access"))) << body;
    d->Signal(SIGTERM);
    EXPECT_TRUE(d->Wait(60s));
  }
}

// A rate limit whose Retry-After is a day holds the slot back at most an hour, and a poll that
// GitHub answers meanwhile ends even that wait: the runner comes up. A limit GitHub says again to
// the retry that answer let go is then waited out, while the polls go on.
TEST_F(ServeTest, APollThatGitHubAnswersEndsARateLimitWaitOnce) {
  writeConfig(R"({"targets":["acme/web"],"size":1})", R"(,"pollIntervalSeconds":5)");
  const Reply limited{.status = 429,
                      .body = R"({"message":"API rate limit exceeded"})",
                      .headers = {{"Retry-After", "86400"}}};
  for (const int refusals : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} refusal(s)", refusals));
    const int jits = gh_.Count(Route::GenerateJITConfig);
    gh_.ScriptNext(Route::GenerateJITConfig, limited, refusals);
    auto d = serve();
    std::string body;
    ASSERT_TRUE(waitSlotState("backoff", body)) << body << d->Err();
    auto next =
        base::ParseRFC3339(nlohmann::json::parse(body)["slots"][0].value("nextRetryAt", ""));
    ASSERT_TRUE(next) << body;
    EXPECT_LE(next->Sub(base::Time::Now()), 3601s) << body;
    if (refusals == 1) {
      EXPECT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s))
          << status().dump() << d->Err();
      EXPECT_THAT(d->Err(), HasSubstr("slot retrying: GitHub answers again after a rate limit"));
    } else {
      ASSERT_TRUE(
          process::Eventually([&] { return gh_.Count(Route::GenerateJITConfig) == jits + 2; }, 60s))
          << status().dump() << d->Err();
      // Three polls answered later, the slot still waits and asked nothing more.
      const int polls = gh_.Count(Route::ListRunners);
      ASSERT_TRUE(
          process::Eventually([&] { return gh_.Count(Route::ListRunners) >= polls + 3; }, 60s));
      EXPECT_EQ(slotState(), "backoff") << status().dump();
      EXPECT_EQ(gh_.Count(Route::GenerateJITConfig), jits + 2);
    }
    d->Signal(SIGTERM);
    EXPECT_TRUE(d->Wait(60s));
  }
}

// A runner line past the daemon's bound is cut, and the runner's lines after it are read: it
// listens, runs its job and ends as a runner that completed it.
TEST_F(ServeTest, ALongRunnerLineHidesNothingAfterIt) {
  ASSERT_TRUE(control_.SetScript("default", "long 1100000; listen; job build; done build"));
  auto d = serve();
  ASSERT_TRUE(process::Eventually([&] { return jobsCompleted() >= 1; }, 60s))
      << status().dump() << d->Err();
  EXPECT_THAT(failures(), ::testing::IsEmpty()) << status().dump();
  d->Signal(SIGTERM);
  EXPECT_TRUE(d->Wait(60s));
}

// A listing that repeats a hundred offline registrations of this daemon's names over twenty
// pages: each is deleted once a sweep, a bounded number a poll, and the stop ends the sweep.
TEST_F(ServeTest, LeftoverRegistrationsAreDeletedOnceABoundedFewAPollUntilTheStop) {
  writeConfig(R"({"targets":["acme/web"],"size":1})", R"(,"pollIntervalSeconds":5)");
  auto d = serve();
  ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
  const std::string slot = status()["slots"][0].value("name", "");
  nlohmann::json page{{"total_count", 2000}, {"runners", nlohmann::json::array()}};
  for (int i = 0; i < 100; ++i) {
    page["runners"].push_back({{"id", 5000 + i},
                               {"name", fmt::format("{}-{:06x}", slot, i)},
                               {"os", "Linux"},
                               {"status", "offline"},
                               {"busy", false},
                               {"labels", nlohmann::json::array()}});
  }
  gh_.ScriptAlways(Route::ListRunners, {.status = 200, .body = page.dump()});

  const std::string said =
      "deleting 10 stale offline registration(s) of ours from acme/web; 90 "
      "more at the next poll";
  std::string body;
  ASSERT_TRUE(
      waitStatus([&](const nlohmann::json&) { return body.find(said) != std::string::npos; }, body))
      << nlohmann::json::parse(body, nullptr, false).value("events", nlohmann::json()).dump();
  std::vector<std::string> deleted;
  for (const auto& r : gh_.Requests(Route::DeleteRunner))
    deleted.push_back(r.path);
  ASSERT_GE(deleted.size(), 10u);
  deleted.resize(10);
  EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()).size(), 10u)
      << "each once a sweep";

  // The next sweep's deletion hangs; the stop ends it and keeps its deadline.
  gh_.ScriptAlways(Route::DeleteRunner, {.gate = "deletes"});
  const int before = gh_.Count(Route::DeleteRunner);
  ASSERT_TRUE(gh_.WaitForCount(Route::DeleteRunner, before + 1));
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->WaitForErr("skeldrin shutting down"));
  gh_.OpenGate("deletes");
  auto code = d->Wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << d->Err();
  // The held one, and the slot's own runner's.
  EXPECT_LE(gh_.Count(Route::DeleteRunner), before + 2);
}

// A stop held up by a deletion GitHub does not answer says, while it waits, which runner's
// registration and which target it waits on.
TEST_F(ServeTest, AStopThatWaitsOnADeletionNamesIt) {
  auto d = serve();
  ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
  const std::string runner = status()["slots"][0].value("runnerName", "");
  const int64_t id = status()["slots"][0].value("runnerId", int64_t{0});
  gh_.ScriptAlways(Route::DeleteRunner, {.gate = "deletes"});
  d->Signal(SIGTERM);
  EXPECT_TRUE(d->WaitForErr(fmt::format(R"("msg":"stop is waiting","on":"slots and the poll )"
                                        R"(loop","deleting":"runner {} (id {}) from acme/web")",
                                        runner, id),
                            60s))
      << d->Err();
  gh_.OpenGate("deletes");
  auto code = d->Wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << d->Err();
}

// A stop while GitHub is slow to answer a registration: what the late answer registered is
// deleted before the daemon ends, and the stop keeps its deadline.
TEST_F(ServeTest, AStopDuringASlowRegistrationLeavesNoRegistration) {
  gh_.ScriptNext(Route::GenerateJITConfig, {.gate = "jit"});
  auto d = serve();
  ASSERT_TRUE(gh_.WaitForCount(Route::GenerateJITConfig, 1)) << d->Err();
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->WaitForErr("skeldrin shutting down")) << d->Err();
  gh_.OpenGate("jit");
  auto code = d->Wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << d->Err();
  EXPECT_EQ(gh_.IssuedJITConfigs().size(), 1u);
  EXPECT_THAT(gh_.Runners("acme/web"), ::testing::IsEmpty());
}

TEST_F(ServeTest, FailedStartsReturnTheirErrorWithoutALogRecord) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string token;
    std::string want;  // the start of the error line
  };
  int blocker = -1;
  const std::vector<Case> cases = {
      {"bad token", [] {}, "bad",
       "skeldrin: GitHub credentials check failed: token cannot manage self-hosted runners for "
       "acme/web: "},
      {"public target not opted in",
       [&] { gh_.SetRepo("acme/web", {.isPrivate = false, .visibility = "public"}); }, "tok",
       "skeldrin: acme/web is a PUBLIC repository: anyone could run code on this computer "
       "through a fork pull request, including reading the GitHub token in the "
       "SKELDRIN_GITHUB_TOKEN environment variable. "},
      {"port in use",
       [&] {
         blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         addr.sin_port = htons(static_cast<uint16_t>(port_));
         ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ASSERT_EQ(::listen(blocker, 1), 0);
       },
       "tok",
       "skeldrin: listen tcp 127.0.0.1:" + std::to_string(port_) +
           ": bind: address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    c.setup();
    auto d = serve(c.token);
    auto code = d->Wait(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    // The error stands on a line of its own, and serve logged nothing about it (what the
    // supervisor logs while it is built may come before).
    const std::string err = d->Err();
    const size_t at = ("\n" + err).find("\n" + c.want);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_THAT(err.substr(at), Not(HasSubstr("\"msg\":"))) << err;
    EXPECT_THAT(err, Not(HasSubstr("skeldrin starting")));
    EXPECT_THAT(err, Not(HasSubstr("exited with error")));
    EXPECT_EQ(gh_.IssuedJITConfigs().size(), 0u);
  }
  if (blocker >= 0) ::close(blocker);

  // The refused token's error names the permissions a repository target needs.
  gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
  auto d = serve("bad");
  ASSERT_TRUE(d->Wait(60s));
  EXPECT_THAT(d->Err(), HasSubstr("HTTP 401: Bad credentials\nRequired permissions for repo "
                                  "targets:\n"));
}

TEST_F(ServeTest, LogFilesAppendAndArePrivate) {
  const fs::path missing = home_.Dir() / "nowhere" / "config.json";
  for (int i = 0; i < 2; ++i) {
    process::Child d(SKELDRIN_BINARY, {"serve", "--log-files", "--config", missing.string()},
                     {.env = env()});
    auto code = d.Wait(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(d.Err(), "");  // everything went to the log file
    EXPECT_EQ(d.Out(), "");
  }
  const fs::path logs = home_.Dir() / ".skeldrin" / "logs";
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(mode(logs / "skeldrin.out.log"), 0600u);
  EXPECT_EQ(mode(logs / "skeldrin.err.log"), 0600u);
  const std::string errLog =
      base::ReadFile(logs / "skeldrin.err.log", base::FileBytes(64 << 20)).value_or("");
  size_t lines = 0;
  for (size_t at = errLog.find("skeldrin: "); at != std::string::npos;
       at = errLog.find("skeldrin: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << errLog;
  EXPECT_THAT(errLog, HasSubstr(missing.string()));
}

// Shapes no rule knows: only their values tell them apart from other text.
const std::string kEchoedToken = "0123456789abcdef0123456789abcdef01234567";
const std::string kEchoedAdminToken = "admin-secret-0123456789abcdef0123456789";

// A proxy or an enterprise server echoes the daemon's own tokens in an error body: neither the
// status (which needs no login), nor the dashboard's page and data, nor the log file hold them.
TEST_F(ServeTest, EchoedTokensStayOutOfStatusDashboardAndLog) {
  gh_.SetAcceptedTokens({kEchoedToken});
  writeConfig(R"({"targets":["acme/web"],"size":1})",
              R"(,"adminToken":")" + kEchoedAdminToken + "\"");
  const std::string echo = "upstream refused tok" + kEchoedToken + " Bearer%20" + kEchoedToken +
                           " key " + kEchoedAdminToken;
  gh_.ScriptAlways(Route::ListRuns, Reply::Error(502, echo));
  process::Child d(SKELDRIN_BINARY, {"serve", "--log-files", "--config", configPath().string()},
                   {.env = env(kEchoedToken)});
  const fs::path logFile = home_.Dir() / ".skeldrin" / "logs" / "skeldrin.err.log";
  auto log = [&] { return base::ReadFile(logFile, base::FileBytes(64 << 20)).value_or(""); };

  // The echo reached the status and the log, cleaned.
  std::string body;
  ASSERT_TRUE(process::Eventually(
      [&] {
        auto res = api().Get("/api/status");
        body = res && res->status == 200 ? res->body : "";
        return body.find("upstream refused") != std::string::npos;
      },
      60s))
      << body << "\n"
      << log();
  ASSERT_TRUE(process::Eventually(
      [&] { return log().find("startup GitHub check failed") != std::string::npos; }, 30s))
      << log();
  auto page = api().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  const struct {
    const char* name;
    std::string text;
  } outputs[] = {{"status", body}, {"dashboard page", page->body}, {"log", log()}};
  for (const auto& o : outputs) {
    EXPECT_THAT(o.text, Not(HasSubstr(kEchoedToken))) << o.name;
    EXPECT_THAT(o.text, Not(HasSubstr(kEchoedAdminToken))) << o.name;
  }
  EXPECT_THAT(body, HasSubstr("upstream refused tok[REDACTED] Bearer%20[REDACTED] key [REDACTED]"));
  EXPECT_THAT(log(),
              HasSubstr("upstream refused tok[REDACTED] Bearer%20[REDACTED] key [REDACTED]"));

  d.Signal(SIGTERM);
  auto code = d.Wait(60s);
  ASSERT_TRUE(code) << "serve did not stop\n" << log();
  EXPECT_EQ(*code, 0) << log();
}

// Texts from GitHub and the runner that carry the daemon's own token (a run's title and branch, a
// job's name) show it nowhere in the status, which needs no login; nor does a job name that a
// line feed splits, which leaves the token's head alone on the runner's line.
TEST_F(ServeTest, TheTokenInRunsAndJobsStaysOutOfTheStatus) {
  gh_.SetAcceptedTokens({kEchoedToken});
  gh_.AddRun("acme/web", {.id = 5,
                          .name = "ci",
                          .title = "rotate " + kEchoedToken,
                          .branch = "fix-" + kEchoedToken,
                          .status = "in_progress",
                          .createdAt = "2024-05-01T12:00:00Z"});
  const std::string head = kEchoedToken.substr(0, 14);
  ASSERT_TRUE(control_.SetScript("default", "listen; job build-" + kEchoedToken + "-" + head +
                                                "; say " + kEchoedToken.substr(14) + "; idle"));
  auto d = serve(kEchoedToken);
  std::string body;
  ASSERT_TRUE(waitStatus(
      [](const nlohmann::json& st) {
        return !st["runs"].empty() && !st["slots"].empty() &&
               st["slots"][0].value("state", "") == "busy";
      },
      body))
      << body << "\n"
      << d->Err();
  EXPECT_THAT(body, Not(HasSubstr(head)));
  auto st = nlohmann::json::parse(body);
  EXPECT_EQ(st["runs"][0]["title"], "rotate [REDACTED]");
  EXPECT_EQ(st["runs"][0]["branch"], "fix-[REDACTED]");
  EXPECT_EQ(st["slots"][0]["currentJob"], "build-[REDACTED]-[REDACTED]");
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->Wait(60s)) << d->Err();
}

// The daemon cleans the runner's output one line at a time: its token wrapped over two of the
// runner's lines leaves the tail at the head of the second, which the event of the runner's
// exit quotes; neither the status nor the log may hold a run of 8 of its characters.
TEST_F(ServeTest, TheTokenWrappedOverTheRunnersLinesStaysOutOfStatusAndLog) {
  const std::string token = "Zk8qW2mR7xT4vN9pL3sB6yH1cF5jD0gA";
  gh_.SetAcceptedTokens({token});
  ASSERT_TRUE(control_.SetScript("default", "say login as " + token.substr(0, 16) + "; say " +
                                                token.substr(16) + " refused; exit 1"));
  process::Child d(SKELDRIN_BINARY, {"serve", "--log-files", "--config", configPath().string()},
                   {.env = env(token)});
  const fs::path logFile = home_.Dir() / ".skeldrin" / "logs" / "skeldrin.err.log";
  auto log = [&] { return base::ReadFile(logFile, base::FileBytes(64 << 20)).value_or(""); };
  std::string body;
  ASSERT_TRUE(waitStatus(
      [](const nlohmann::json& st) {
        for (const auto& e : st.value("events", nlohmann::json::array()))
          if (e.value("message", "").find("refused") != std::string::npos) return true;
        return false;
      },
      body))
      << body << "\n"
      << log();
  ASSERT_TRUE(process::Eventually([&] { return log().find("refused") != std::string::npos; }, 30s))
      << log();
  for (const auto& [name, text] : {std::pair{"status", body}, std::pair{"log", log()}}) {
    std::string left;
    for (size_t i = 0; i + 8 <= token.size() && left.empty(); ++i)
      if (text.find(token.substr(i, 8)) != std::string::npos) left = token.substr(i, 8);
    EXPECT_EQ(left, "") << name << ": " << text;
  }
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.Wait(60s)) << log();
}

// The runner's last line, which the event of its exit quotes, ends the token's head with a
// terminal code the line cut off, or opens the token's tail behind an e-mail quote marker: neither
// the status nor the log may hold a run of 8 of the token.
TEST_F(ServeTest, TheTokensPartsBehindCodesAndQuotesStayOutOfStatusAndLog) {
  const std::string token = "Zk8qW2mR7xT4vN9pL3sB6yH1cF5jD0gA";
  gh_.SetAcceptedTokens({token});
  const std::string lasts[] = {"login as " + token.substr(0, 16) + "\x1b[",
                               "> " + token.substr(16) + " refused"};
  for (const std::string& last : lasts) {
    fs::remove_all(home_.Dir() / ".skeldrin" / "logs");
    ASSERT_TRUE(control_.SetScript("default", "say " + last + "; exit 1"));
    process::Child d(SKELDRIN_BINARY, {"serve", "--log-files", "--config", configPath().string()},
                     {.env = env(token)});
    const fs::path logFile = home_.Dir() / ".skeldrin" / "logs" / "skeldrin.err.log";
    auto log = [&] { return base::ReadFile(logFile, base::FileBytes(64 << 20)).value_or(""); };
    std::string body;
    ASSERT_TRUE(waitStatus(
        [](const nlohmann::json& st) {
          for (const auto& e : st.value("events", nlohmann::json::array()))
            if (e.value("message", "").find("last output") != std::string::npos) return true;
          return false;
        },
        body))
        << body << "\n"
        << log();
    ASSERT_TRUE(
        process::Eventually([&] { return log().find("last output") != std::string::npos; }, 30s))
        << log();
    for (const auto& [name, text] : {std::pair{"status", body}, std::pair{"log", log()}}) {
      std::string left;
      for (size_t i = 0; i + 8 <= token.size() && left.empty(); ++i)
        if (text.find(token.substr(i, 8)) != std::string::npos) left = token.substr(i, 8);
      EXPECT_EQ(left, "") << name << " after the line " << last << ": " << text;
    }
    d.Signal(SIGTERM);
    ASSERT_TRUE(d.Wait(60s)) << log();
  }
}

// GitHub answers every listing with an error whose message is megabytes long: only its first
// 64 KiB are read, and the status, the events and the log keep the start of that, the cut said.
TEST_F(ServeTest, AHugeErrorMessageFromGitHubIsCut) {
  const std::string huge = "upstream failed " + std::string(2 << 20, 'x');
  gh_.ScriptAlways(Route::ListRuns, Reply::Error(502, huge));
  gh_.ScriptAlways(Route::ListRunners, Reply::Error(502, huge));
  auto d = serve();
  std::string body;
  ASSERT_TRUE(waitStatus(
      [](const nlohmann::json& st) {
        const std::string err = st["pools"].empty() ? "" : st["pools"][0].value("pollError", "");
        return err.find("list runners") != std::string::npos &&
               err.find("list active runs") != std::string::npos;
      },
      body))
      << body.substr(0, 2000) << "\n"
      << d->Err().substr(0, 2000);
  // As the JSON of the status and of the log writes it.
  const std::string cut = R"(HTTP 502: {\"message\":\"upstream failed )" +
                          std::string(300 - 28, 'x') + "... (the answer was cut at 64 KiB)";
  EXPECT_THAT(body, HasSubstr(cut + "; list active runs"));
  EXPECT_LT(body.size(), 64u << 10);
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->Wait(60s));
  // The log gains a record for every failed poll, more on a slower run: the cut bounds each
  // record, not their sum.
  const std::string log = d->Err();
  EXPECT_THAT(log, HasSubstr(cut));
  size_t records = 0;
  for (size_t at = 0; at < log.size(); ++records) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    EXPECT_LT(end - at, 4u << 10) << "record " << records << ": " << log.substr(at, 300);
    at = end + 1;
  }
  EXPECT_GT(records, 0u);
}

// Restarts meet runner archives the daemon refuses, for their checksum, their address, what they
// hold, their bounds, or anything that fails while they are unpacked or a first slot is made from
// them: each time the fleet runs on the distribution it has, the refusal is said once, the
// archive is fetched once and not again for the next runner, and nothing of it is left in
// downloads/ or dist/ to be unpacked or served at the next start.
TEST_F(ServeTest, ARefusedArchiveKeepsTheFleetOnTheInstalledRunner) {
  {
    auto d = serve();
    ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
    d->Signal(SIGTERM);
    ASSERT_TRUE(d->Wait(60s)) << d->Err();
  }
  auto good = fake::BuildArchive(home_.Dir() / "archives", "2.400.0", fake::HostArch());
  ASSERT_TRUE(good) << good.error();
  const fake::Entry run = fake::Entry::File("run.sh", "#!/bin/sh\n", 0755);
  // A folder tree deeper than a slot's copy can hold open under a service's usual limit of open
  // files.
  std::vector<fake::Entry> deep = {run};
  std::string folder;
  for (int i = 0; i < 600; ++i) {
    folder += (i ? "/" : "") + std::string("d");
    deep.push_back(fake::Entry::Dir(folder));
  }
  deep.push_back(fake::Entry::File(folder + "/f", "x"));
  struct Case {
    std::string name;
    std::vector<fake::Entry> entries;
    std::string bytes = "";  // served in place of the entries' archive, with their checksum
    bool wrongSum = false;
    std::string redirectHost = "";  // the offer redirects to the archive on this host, over http
    bool fewFiles = false;          // the daemon runs with at most 1024 open files
  };
  const std::vector<Case> cases = {
      {"a wrong checksum", {run}, "", true},
      {"a name up out of the tree", {run, fake::Entry::File("../escaped", "x")}},
      {"an absolute name", {run, fake::Entry::File((home_.Dir() / "absolute").string(), "x")}},
      {"a link out of the tree", {run, fake::Entry::Symlink("out", "../..")}},
      {"a hard link out of the tree", {run, fake::Entry::Hardlink("h", "../config.json")}},
      {"no gzip stream", {run}, "this is no archive"},
      {"a cut archive", {run}, good->bytes.substr(0, good->bytes.size() / 2)},
      // Zeros that pack small and unpack far past the allowed ratio.
      {"past its bounds", {run, fake::Entry::File("zeros", std::string(8 << 20, '\0'))}},
      // The kernel refuses it while it is unpacked, with an error of its own.
      {"a hard link to a folder",
       {run, fake::Entry::Dir("bin"), fake::Entry::File("bin/x", "x"),
        fake::Entry::Hardlink("bin2", "bin")}},
      {"a folder where its completion is marked", {run, fake::Entry::Dir(".skeldrin-complete")}},
      {"a tree too deep for a slot's copy", deep, "", false, "", true},
      // Redirects that leave https, to hosts that reach this machine by other names.
      {"a redirect to http on another host", {run}, "", false, "0.0.0.0"},
      {"a redirect to http on a mapped address", {run}, "", false, "[::ffff:127.0.0.1]"},
  };
  // Answers every request with a redirect to the archive on the case's host.
  std::mutex hopMu;
  std::string hopTo;
  httplib::Server hop;
  hop.Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(hopMu);
    res.set_redirect(hopTo, 302);
  });
  const int hopPort = hop.bind_to_any_port("127.0.0.1");
  ASSERT_GT(hopPort, 0);
  std::thread hopping([&] { hop.listen_after_bind(); });
  struct stopHop {
    httplib::Server& s;
    std::thread& t;
    ~stopHop() {
      s.stop();
      t.join();
    }
  } hopStopper{hop, hopping};
  const fs::path dist = home_.Dir() / "data" / "dist";
  const fs::path downloads = home_.Dir() / "data" / "downloads";
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string filename =
        fmt::format("actions-runner-linux-{}-9.9.{}.tar.gz", fake::HostArch(), ++version);
    auto a = fake::BuildArchive(home_.Dir() / "archives", filename, c.entries);
    ASSERT_TRUE(a) << a.error();
    if (!c.bytes.empty()) {
      a->bytes = c.bytes;
      a->sha256 = fake::SHA256Hex(c.bytes);
    }
    if (c.wrongSum) a->sha256 = std::string(64, 'a');
    archives_.Add(filename, a->bytes);
    std::string url = archives_.URLFor(filename);
    if (!c.redirectHost.empty()) {
      std::lock_guard lock(hopMu);
      hopTo = "http://" + c.redirectHost + url.substr(url.rfind(':'));
      url = "http://127.0.0.1:" + std::to_string(hopPort) + "/hop";
    }
    gh_.SetDownloads({{.os = "linux",
                       .arch = fake::HostArch(),
                       .url = url,
                       .filename = filename,
                       .sha256 = a->sha256}});

    auto d = c.fewFiles
                 ? std::make_unique<process::Child>(
                       "/bin/sh",
                       std::vector<std::string>{"-c", "ulimit -Sn 1024 && exec \"$@\"", "sh",
                                                SKELDRIN_BINARY, "serve", "--config", configPath()},
                       process::Options{.env = env()})
                 : serve();
    ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s))
        << status().dump() << "\n"
        << d->Err();
    // The next runner of the slot starts from the same distribution.
    const std::string slot = status()["slots"][0]["name"];
    auto recycled =
        api().Post("/api/slots/" + slot + "/recycle",
                   httplib::Headers{{"X-Skeldrin-Request", "cli"}}, "", "application/json");
    ASSERT_TRUE(recycled);
    EXPECT_EQ(recycled->status, 202) << recycled->body;
    ASSERT_TRUE(process::Eventually(
        [&] {
          auto st = status();
          return !st["slots"].empty() && st["slots"][0].value("incarnations", 0) >= 2 &&
                 st["slots"][0].value("state", "") == "idle";
        },
        60s))
        << status().dump() << "\n"
        << d->Err();
    EXPECT_EQ(archives_.Requests(filename), c.redirectHost.empty() ? 1 : 0);
    d->Signal(SIGTERM);
    ASSERT_TRUE(d->Wait(60s)) << d->Err();
    const std::string err = d->Err();
    const std::string said = "refused runner archive " + filename + ": ";
    const size_t first = err.find(said);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(said, first + 1), std::string::npos) << "said once\n" << err;
    for (const auto& e : fs::directory_iterator(downloads))
      EXPECT_EQ(e.path().filename().string().find("9.9."), std::string::npos) << e.path();
    // The installed runner is still on disk, and nothing of the refused one.
    EXPECT_TRUE(
        fs::exists(dist / fmt::format("actions-runner-linux-{}-2.321.0", fake::HostArch())));
    for (const auto& e : fs::directory_iterator(dist))
      EXPECT_EQ(e.path().filename().string().find("9.9."), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(home_.Dir() / "data" / "escaped"));
    EXPECT_FALSE(fs::exists(home_.Dir() / "absolute"));
  }
}

// Whatever becomes of a new distribution, fetched or not, a runner that came up or not, jobs run
// all along on the newest distribution a runner has come up from; a failure is said once, and
// a distribution whose runner comes up serves from then on.
TEST_F(ServeTest, JobsRunWhateverBecomesOfANewDistribution) {
  writeConfig(R"({"targets":["acme/web"],"size":2})");
  // Every runner of the fake distribution takes a job at once and ends with it.
  ASSERT_TRUE(control_.SetScript("default", "listen; job build; done build"));
  const fs::path dist = home_.Dir() / "data" / "dist";
  const std::string installed = fmt::format("actions-runner-linux-{}-2.321.0", fake::HostArch());
  auto jobs = [&] {
    int n = 0;
    for (const auto& sl : status().value("slots", nlohmann::json::array()))
      n += sl.value("jobsCompleted", 0);
    return n;
  };
  {
    auto d = serve();
    ASSERT_TRUE(process::Eventually([&] { return jobs() >= 1; }, 60s)) << d->Err();
    d->Signal(SIGTERM);
    ASSERT_TRUE(d->Wait(60s)) << d->Err();
  }
  EXPECT_TRUE(fs::exists(dist / installed / ".skeldrin-proven"));

  // Addresses that fail a fetch, and one that redirects by a relative address to the archive.
  std::mutex mu;
  std::string servedBytes;
  std::atomic<bool> ending{false};
  httplib::Server odd;
  odd.Get("/500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  odd.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  odd.Get("/rel/hop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "../archive");
  });
  auto partly = [&](bool stall) {
    return [&, stall](const httplib::Request&, httplib::Response& res) {
      std::string bytes;
      {
        std::lock_guard lock(mu);
        bytes = servedBytes;
      }
      res.set_content_provider(bytes.size(), "application/gzip",
                               [&, bytes, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   while (stall && !ending)
                                     std::this_thread::sleep_for(50ms);
                                   return false;
                                 }
                                 sink.write(bytes.data(), bytes.size() / 2);
                                 return true;
                               });
    };
  };
  odd.Get("/cut", partly(false));
  odd.Get("/stall", partly(true));
  odd.Get("/archive", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(servedBytes, "application/gzip");
  });
  const int oddPort = odd.bind_to_any_port("127.0.0.1");
  ASSERT_GT(oddPort, 0);
  std::thread oddThread([&] { odd.listen_after_bind(); });
  struct stopOdd {
    httplib::Server& s;
    std::thread& t;
    std::atomic<bool>& ending;
    ~stopOdd() {
      ending = true;
      s.stop();
      t.join();
    }
  } oddStopper{odd, oddThread, ending};

  auto withRun = [](const std::string& version, const std::string& script, unsigned mode) {
    std::vector<fake::Entry> entries = fake::DistEntries(version);
    for (auto& e : entries) {
      if (e.name != "run.sh") continue;
      if (!script.empty()) e.data = script;
      e.mode = mode;
    }
    return entries;
  };
  enum class Outcome { Refused, Unfetched, Stalls, Serves };
  struct Case {
    std::string name;
    std::string run;  // run.sh in place of the fake runner's; empty: the fake runner's
    unsigned mode = 0755;
    std::string path = "";  // the offer's address on the odd server; empty: the archive server
    Outcome outcome = Outcome::Refused;
    std::string said = "";  // in the one warning
  };
  const std::vector<Case> cases = {
      {"a runner that exits at once", "#!/bin/sh\necho 'cannot load libicu'\nexit 1\n", 0755, "",
       Outcome::Refused, "exited with code 1 before it listened for jobs"},
      {"a run.sh that is not executable", "", 0644, "", Outcome::Refused, "permission denied"},
      {"a runner whose interpreter is missing", "#!/nonexistent/ld-linux\n", 0755, "",
       Outcome::Refused, "did not come up"},
      {"an address that answers 500", "", 0755, "/500", Outcome::Unfetched, "HTTP 500"},
      {"a redirect loop", "", 0755, "/loop", Outcome::Unfetched, "download runner"},
      {"a body cut short", "", 0755, "/cut", Outcome::Unfetched, "download runner"},
      {"a fetch that stalls", "", 0755, "/stall", Outcome::Stalls},
      {"a good offer", "", 0755, "", Outcome::Serves},
      {"a good offer by a relative redirect", "", 0755, "/rel/hop", Outcome::Serves},
  };
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v = fmt::format("9.8.{}", ++version);
    auto a =
        fake::BuildArchive(home_.Dir() / "archives",
                           fmt::format("actions-runner-linux-{}-{}.tar.gz", fake::HostArch(), v),
                           withRun(v, c.run, c.mode));
    ASSERT_TRUE(a) << a.error();
    archives_.Add(*a);
    {
      std::lock_guard lock(mu);
      servedBytes = a->bytes;
    }
    std::string url = archives_.URLFor(a->filename);
    if (!c.path.empty()) url = fmt::format("http://127.0.0.1:{}{}", oddPort, c.path);
    gh_.SetDownloads({{.os = "linux",
                       .arch = fake::HostArch(),
                       .url = url,
                       .filename = a->filename,
                       .sha256 = a->sha256}});
    const std::string fresh = fs::path(a->filename).stem().stem().string();

    auto d = serve();
    // Jobs run from the start, and go on running after what the offer came to.
    ASSERT_TRUE(process::Eventually([&] { return jobs() >= 2; }, 60s)) << status().dump() << "\n"
                                                                       << d->Err();
    switch (c.outcome) {
      case Outcome::Refused:
      case Outcome::Unfetched:
        ASSERT_TRUE(process::Eventually(
            [&] {
              for (const auto& e : status().value("events", nlohmann::json::array())) {
                if (e.value("message", "").find(a->filename) != std::string::npos ||
                    e.value("message", "").find(fresh) != std::string::npos) {
                  return true;
                }
              }
              return false;
            },
            60s))
            << d->Err();
        break;
      case Outcome::Serves:
        ASSERT_TRUE(
            process::Eventually([&] { return fs::exists(dist / fresh / ".skeldrin-proven"); }, 60s))
            << d->Err();
        break;
      case Outcome::Stalls:
        break;
    }
    const int before = jobs();
    ASSERT_TRUE(process::Eventually([&] { return jobs() >= before + 4; }, 60s))
        << status().dump() << "\n"
        << d->Err();
    d->Signal(SIGTERM);
    ASSERT_TRUE(d->Wait(60s)) << d->Err();
    const std::string err = d->Err();
    // Said once: the warning names the version, and why.
    size_t warnings = 0;
    std::string line;
    for (size_t at = 0; at < err.size();) {
      size_t end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      const std::string l = err.substr(at, end - at);
      at = end + 1;
      if (l.find(R"("level":"WARN")") == std::string::npos) continue;
      if (l.find(a->filename) == std::string::npos && l.find(fresh) == std::string::npos) continue;
      ++warnings;
      line = l;
    }
    if (c.outcome == Outcome::Refused || c.outcome == Outcome::Unfetched) {
      EXPECT_EQ(warnings, 1u) << err;
      EXPECT_THAT(line, HasSubstr(c.said)) << err;
    } else {
      EXPECT_EQ(warnings, 0u) << err;
    }
    EXPECT_EQ(fs::exists(dist / fresh / ".skeldrin-proven"), c.outcome == Outcome::Serves);
    if (c.outcome != Outcome::Serves) {
      EXPECT_TRUE(fs::exists(dist / installed / ".skeldrin-proven"));
    }
  }
}

// With no runner installed, an offer that fails is tried again on the slot's backoff, which the
// event says; once the same offer passes, the fleet runs without a restart.
TEST_F(ServeTest, AFailedFirstInstallIsTriedAgainOnTheBackoff) {
  auto good = fake::BuildArchive(home_.Dir() / "archives", "2.400.0", fake::HostArch());
  ASSERT_TRUE(good) << good.error();
  std::string flipped = good->bytes;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  struct Case {
    std::string name;
    std::string served;  // first, under the offer's address and checksum
  };
  const std::vector<Case> cases = {
      {"a corrupted download", flipped},
      {"a cut download", good->bytes.substr(0, good->bytes.size() / 2)},
  };
  const std::string said = "ensure runner distribution: refused runner archive " + good->filename;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.Dir() / "data");
    offer(*good);
    archives_.Add(good->filename, c.served);
    const int before = archives_.Requests(good->filename);
    auto d = serve();
    std::string body;
    ASSERT_TRUE(waitStatus(
        [&](const nlohmann::json& st) {
          for (const auto& e : st["events"]) {
            const std::string m = e.value("message", "");
            if (m.find(said) != std::string::npos &&
                m.find("; trying again in ") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        body))
        << body.substr(0, 4000) << "\n"
        << d->Err();
    archives_.Add(good->filename, good->bytes);
    ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s))
        << status().dump() << "\n"
        << d->Err();
    EXPECT_GE(archives_.Requests(good->filename), before + 2);
    d->Signal(SIGTERM);
    ASSERT_TRUE(d->Wait(60s)) << d->Err();
  }
}

// A runners listing longer than its pages still serves: what the pages hold is listed, an event
// says the listing was cut, and an offline registration of ours among them is removed.
TEST_F(ServeTest, ARunnersListingPastItsPagesKeepsWhatItRead) {
  std::string slot;
  {
    auto d = serve();
    ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
    slot = status()["slots"][0].value("name", "");
    d->Signal(SIGTERM);
    ASSERT_TRUE(d->Wait(60s)) << d->Err();
  }
  ASSERT_FALSE(slot.empty());
  std::vector<testsupport::FakeGitHub::Runner> runners = {
      {.id = 7, .name = slot + "-dead01", .status = "offline"}};
  const size_t listed = size_t{github::maxRunnerPages} * github::runnersPerPage;
  for (size_t i = 0; i < listed + 150; ++i)
    runners.push_back({.id = static_cast<int64_t>(100 + i), .name = fmt::format("other-{}", i)});
  gh_.SetRunners("acme/web", std::move(runners));
  gh_.ClearRequests();

  auto d = serve();
  std::string body;
  EXPECT_TRUE(waitStatus(
      [&](const nlohmann::json& st) {
        if (st["pools"].empty() || st["pools"][0]["runners"].size() < listed) return false;
        for (const auto& e : st["events"]) {
          if (e.value("message", "")
                  .find("list runners for acme/web: the listing was cut after 20 pages") !=
              std::string::npos) {
            return true;
          }
        }
        return false;
      },
      body))
      << body.substr(0, 4000) << "\n"
      << d->Err().substr(0, 4000);
  EXPECT_TRUE(process::Eventually(
      [&] {
        for (const auto& r : gh_.Requests(Route::DeleteRunner)) {
          if (r.path.ends_with("/runners/7")) return true;
        }
        return false;
      },
      60s))
      << d->Err().substr(0, 4000);
  EXPECT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->Wait(60s)) << d->Err().substr(0, 4000);
}

// What GitHub lists is bounded before it reaches the status: the labels of runners the daemon did
// not make, listings longer than their pages, and pages past the bound of an answer, which are
// refused with an event that says so rather than read in part.
TEST_F(ServeTest, WhatGitHubListsIsBoundedAndAPagePastTheBoundIsSaid) {
  using json = nlohmann::json;
  auto runner = [](int64_t id, json labels) {
    return json{{"id", id},      {"name", "other-" + std::to_string(id)},
                {"os", "Linux"}, {"status", "online"},
                {"busy", false}, {"labels", std::move(labels)}};
  };
  auto run = [](int64_t id) {
    return json{
        {"id", id}, {"name", "ci"}, {"status", "queued"}, {"created_at", "2024-05-01T12:00:00Z"}};
  };
  // A page of one entry padded inside its list past the bound of an answer.
  auto pastTheBound = [](const std::string& list, const json& entry) {
    return "{\"" + list + "\":[" + entry.dump() + std::string(github::maxBodyBytes, ' ') + "]}";
  };
  const auto runnersWithin = [](const json& st) {
    for (const auto& r : st["pools"][0]["runners"]) {
      if (r.value("ours", false)) continue;
      size_t bytes = 0;
      for (const auto& l : r["labels"])
        bytes += l.get<std::string>().size();
      if (r["labels"].size() > github::maxRunnerLabels || bytes > github::maxRunnerLabelBytes) {
        return false;
      }
    }
    return true;
  };
  auto eventSays = [](const json& st, const std::string& what) {
    for (const auto& e : st["events"]) {
      const std::string m = e.value("message", "");
      if (m.find(what) != std::string::npos &&
          m.find(fmt::format("the answer is more than {} bytes; not read", github::maxBodyBytes)) !=
              std::string::npos) {
        return true;
      }
    }
    return false;
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // Holds once the listing is read; bounded tells whether what it shows keeps the bounds.
    std::function<bool(const json& st)> read;
    std::function<bool(const json& st)> bounded;
  };
  const std::vector<Case> cases = {
      {"other runners with many long labels",
       [&] {
         // Past the bounds of a runner's labels, in an answer of half a megabyte, which the
         // daemon reads well within its request time-out on a loaded machine.
         std::vector<testsupport::FakeGitHub::Runner> others;
         for (int i = 0; i < 60; ++i) {
           testsupport::FakeGitHub::Runner r{.id = 10 + i, .name = "other-" + std::to_string(i)};
           for (int l = 0; l < 40; ++l)
             r.labels.push_back(std::string(200, static_cast<char>('a' + l % 26)));
           others.push_back(std::move(r));
         }
         gh_.SetRunners("acme/web", std::move(others));
       },
       [](const json& st) { return st["pools"][0]["runners"].size() >= 60; }, runnersWithin},
      {"a runners listing longer than its pages",
       [&] {
         json page = {{"total_count", 2500}, {"runners", json::array()}};
         for (int i = 0; i < 2500; ++i)
           page["runners"].push_back(runner(10 + i, json::array()));
         gh_.ScriptAlways(Route::ListRunners, Reply{.status = 200, .body = page.dump()});
       },
       [](const json& st) { return !st["pools"][0]["runners"].empty(); },
       [](const json& st) {
         return st["pools"][0]["runners"].size() <=
                size_t{github::maxRunnerPages} * github::runnersPerPage;
       }},
      {"a runs listing longer than its pages",
       [&] {
         json page = {{"total_count", 800}, {"workflow_runs", json::array()}};
         for (int i = 0; i < 800; ++i)
           page["workflow_runs"].push_back(run(100 + i));
         gh_.ScriptAlways(Route::ListRuns, Reply{.status = 200, .body = page.dump()});
       },
       [](const json& st) { return !st["runs"].empty(); },
       [](const json& st) {
         return st["runs"].size() <= size_t{github::maxRunPages} * github::runsPerPage;
       }},
      {"a runners page past the bound",
       [&] {
         gh_.ScriptAlways(
             Route::ListRunners,
             Reply{.status = 200, .body = pastTheBound("runners", runner(10, json::array()))});
       },
       [&](const json& st) { return eventSays(st, "list runners for acme/web: "); },
       [](const json&) { return true; }},
      {"a runs page past the bound",
       [&] {
         gh_.ScriptAlways(Route::ListRuns,
                          Reply{.status = 200, .body = pastTheBound("workflow_runs", run(100))});
       },
       [&](const json& st) { return eventSays(st, "list active runs for acme/web: "); },
       [](const json&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gh_.ClearScripts();
    gh_.SetRunners("acme/web", {});
    gh_.SetRuns("acme/web", {});
    c.arrange();
    auto d = serve();
    std::string body;
    EXPECT_TRUE(
        waitStatus([&](const json& st) { return !st["pools"].empty() && c.read(st); }, body))
        << body.substr(0, 4000) << "\n"
        << d->Err().substr(0, 4000);
    auto st = json::parse(body, nullptr, false);
    EXPECT_TRUE(st.is_object() && c.bounded(st)) << body.substr(0, 4000);
    d->Signal(SIGTERM);
    ASSERT_TRUE(d->Wait(60s)) << d->Err().substr(0, 4000);
  }
}

// A refused token echoed back ends the start; serve's error, which the log file keeps, holds no
// token.
TEST_F(ServeTest, AFailedStartDoesNotPrintAnEchoedToken) {
  gh_.SetAcceptedTokens({kEchoedToken});
  gh_.ScriptAlways(Route::ListRuns, Reply::Error(401, "Bad credentials: tok" + kEchoedToken));
  auto d = serve(kEchoedToken);
  auto code = d->Wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(d->Err(), HasSubstr("Bad credentials: tok[REDACTED]"));
  EXPECT_THAT(d->Err(), Not(HasSubstr(kEchoedToken)));
}

TEST_F(ServeTest, AFullLogFromAnEarlierRunBeginsAnew) {
  const fs::path logs = home_.Dir() / ".skeldrin" / "logs";
  fs::create_directories(logs);
  const std::string earlier(logFileMaxBytes, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(logs / "skeldrin.err.log", earlier));
  const fs::path missing = home_.Dir() / "nowhere" / "config.json";
  process::Child d(SKELDRIN_BINARY, {"serve", "--log-files", "--config", missing.string()},
                   {.env = env()});
  auto code = d.Wait(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  // Compared whole, but not printed: it is 10 MiB.
  EXPECT_TRUE(base::ReadFile(logs / "skeldrin.err.log.1", base::FileBytes(64 << 20)).value_or("") ==
              earlier)
      << "the earlier log was not moved aside whole";
  const std::string now =
      base::ReadFile(logs / "skeldrin.err.log", base::FileBytes(64 << 20)).value_or("");
  EXPECT_THAT(now, StartsWith("skeldrin: "));
  EXPECT_THAT(now, HasSubstr(missing.string()));
}

TEST_F(ServeTest, DataFolderIsTheUsersAloneOnceTheSlotIsIdle) {
  // Made by hand beforehand, open to everyone, as was the folder of an earlier version's slots.
  const fs::path data = home_.Dir() / "data";
  fs::create_directories(data / "slots");
  fs::permissions(data, fs::perms(0755));
  fs::permissions(data / "slots", fs::perms(0755));
  auto d = serve();
  ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();

  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  // The user's folder keeps its mode; what the daemon keeps in it is closed on its own.
  EXPECT_EQ(mode(data), 0755u);
  bool sawSlot = false;
  for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), data);
    if (rel.filename() == "run.sh") sawSlot = true;
    // Reachable by another user: no folder on the way below the data folder bars their search.
    bool reachable = true;
    fs::path at = data;
    for (auto part = rel.begin(); std::next(part) != rel.end(); ++part) {
      at /= *part;
      if ((mode(at) & 011) == 0) reachable = false;
    }
    if (!reachable) continue;
    // What another user reaches lets them neither in nor read.
    EXPECT_EQ(mode(it->path()) & (it->is_directory() ? 077 : 044), 0u) << rel;
  }
  EXPECT_TRUE(sawSlot);
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->Wait(60s));
}

// Data moved to another disk, with a link of the user's own in its old place: serve follows the
// link and keeps its data in the folder it leads to, which keeps its mode.
TEST_F(ServeTest, ADataFolderLinkOfTheUsersOwnLeadsToItsFolder) {
  const fs::path moved = home_.Dir() / "disk" / "runners";
  fs::create_directories(moved);
  fs::permissions(moved, fs::perms(0755));
  fs::create_directory_symlink(moved, home_.Dir() / "data");
  auto d = serve();
  ASSERT_TRUE(process::Eventually([&] { return slotState() == "idle"; }, 60s)) << d->Err();
  EXPECT_TRUE(fs::is_symlink(home_.Dir() / "data"));
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((moved / "slots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->Wait(60s));
}

// The home folder as the data folder is refused before anything in it changes.
TEST_F(ServeTest, TheHomeFolderAsDataFolderIsRefusedAsItIs) {
  fs::permissions(home_.Dir(), fs::perms(0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      configPath(), R"({"listen":"127.0.0.1:)" + std::to_string(port_) +
                        R"(","dataDir":"~/","pools":[{"targets":["acme/web"],"size":1}]})"));
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.Dir()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = entries();
  auto d = serve();
  auto code = d->Wait(60s);
  ASSERT_TRUE(code) << "serve started";
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(d->Err(), HasSubstr("dataDir \"" + home_.Dir().string() +
                                  "\" is the home folder itself; name a folder of its own, such "
                                  "as ~/.skeldrin"));
  struct stat st {};
  ASSERT_EQ(::stat(home_.Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(entries(), before);
}

TEST_F(ServeTest, ADataFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a folder to another user";
  const fs::path data = home_.Dir() / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0755));
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  auto d = serve();
  auto code = d->Wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(d->Err(), HasSubstr("create data dir: " + data.string() +
                                  " belongs to another user (uid 65534); use a folder of your "
                                  "own"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "left as it was";
}

// The fault signals serve ignores from others still end it when its own fault raises them: a trap
// instruction of its own, after a sent SIGTRAP that it outlived.
TEST(ServeSignals, ARealTrapStillEndsTheProcess) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ignoreSentFaultSignals();
    ::kill(::getpid(), SIGTRAP);
    ::raise(SIGSYS);
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("int3");
#elif defined(__aarch64__)
    asm volatile("brk #0");
#endif
    ::_exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTRAP);
}

TEST(ServeFlags, UsageErrors) {
  testing::TempHome home;
  auto o = testing::RunMain({"serve", "extra"});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("skeldrin: usage error: serve: unexpected arguments [extra]"));
  o = testing::RunMain({"serve", "--nope"});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("-log-files"));
  EXPECT_THAT(o.err, HasSubstr("append stdout/stderr to ~/.skeldrin/logs/skeldrin.{out,err}.log "
                               "(the app's bundled systemd user service)"));
}

TEST(ServiceCommands, StopBeforeTouchingTheServiceOnBadInput) {
  testing::TempHome home;
  const std::string missing = (home.Dir() / "missing.json").string();
  auto o = testing::RunMain({"install-service", "--config", missing});
  EXPECT_EQ(o.code, 1);
  // A test binary built in a temporary folder is refused for its place before the config is read.
  auto self = launchd::ServiceBinary();
  ASSERT_TRUE(self) << self.error();
  EXPECT_THAT(o.err, HasSubstr(launchd::checkServiceLocation(*self) ? missing : *self));
  EXPECT_FALSE(fs::exists(home.Dir() / ".config" / "systemd"));

  o = testing::RunMain({"install-service", "extra"});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("usage error: install-service: unexpected arguments [extra]"));
  o = testing::RunMain({"uninstall-service", "--config", "x"});
  EXPECT_EQ(o.code, 2);  // uninstall-service has no flags of its own
  EXPECT_THAT(o.err, HasSubstr("usage error: uninstall-service: "));
}

}  // namespace
}  // namespace skeldrin::cmd
