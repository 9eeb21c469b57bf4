// The built skeldrin program driven the way a user drives it: setup with the token on standard
// input, serve, three targets (two repositories and an organisation) with jobs coming in bursts,
// runners crashing, GitHub failing and rate limiting for a while, the daemon killed with SIGKILL
// in the middle of jobs and started again, drain --wait, resume, and a stop. GitHub is the fake
// API with a job service in front of it; the runner distribution is the fake one grown to a real
// runner's size.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "tests/acceptance/job_service.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"
#include "tests/support/runner/fake_runner.h"
#include "tests/support/temp/temp.h"

namespace skeldrin::acceptance {
namespace {

namespace fs = std::filesystem;
namespace fake = testsupport::runner;
namespace proc = testsupport::process;
using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = JobService::Kind;
using State = JobService::State;
using Route = testsupport::FakeGitHub::Route;
using Reply = testsupport::FakeGitHub::Reply;

constexpr std::string_view kToken = "ghp_acceptanceRunToken0123456789";
constexpr int kSlots = 4;
const std::vector<std::string> kTargets = {"acme/web", "acme/api", "org:acme"};

// The events a daemon logged, in order: {"seq", "kind", "slot", "message"}.
std::vector<json> loggedEvents(const std::string& log) {
  std::vector<json> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    json rec = json::parse(line, nullptr, false);
    if (!rec.is_object() || !rec.contains("event") || !rec.contains("seq")) continue;
    out.push_back({{"seq", rec["seq"]},
                   {"kind", rec["event"]},
                   {"slot", rec.value("slot", "")},
                   {"message", rec.value("msg", "")}});
  }
  return out;
}

int countEvents(const std::vector<json>& events, std::string_view kind, std::string_view text) {
  int n = 0;
  for (const json& e : events) {
    if (e["kind"] == kind && e["message"].get<std::string>().find(text) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> names(const std::vector<testsupport::FakeGitHub::Runner>& runners) {
  std::vector<std::string> out;
  for (const auto& r : runners)
    out.push_back(r.name);
  return out;
}

// Live processes whose working directory lies below dir: runners and their job processes.
std::vector<pid_t> processesBelow(const fs::path& dir) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || proc::Ended(pid)) continue;
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd.string().starts_with(dir.string() + "/")) out.push_back(pid);
  }
  return out;
}

// The distribution is built once for every test of this file: it takes a few seconds.
class Distribution {
 public:
  static const fake::Archive& Get() {
    static Distribution* d = new Distribution;
    return d->archive_;
  }

 private:
  Distribution() {
    testsupport::TempDir dir("skeldrin-acceptance-dist");  // the bytes stay in memory
    const std::string version = "2.321.0";
    auto a = fake::BuildArchive(
        dir.path(), "actions-runner-linux-" + fake::HostArch() + "-" + version + ".tar.gz",
        fake::BulkDistEntries(version, 5000, 180ull * 1000 * 1000));
    if (!a) throw std::runtime_error("build distribution: " + a.error().Text());
    archive_ = std::move(*a);
    archive_.version = version;
  }
  fake::Archive archive_;
};

// Connections that a local process keeps open to the daemon: each sends its opening, then a
// byte of drip every 100 ms; one that the daemon answers or closes is opened again at once, as
// a flooding program would.
class Flood {
 public:
  Flood(int port, size_t count, std::string opening, std::string drip)
      : port_(port), opening_(std::move(opening)), drip_(std::move(drip)), fds_(count, -1) {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Flood() {
    thread_.request_stop();
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Connections opened so far, those opened again among them.
  size_t Opened() const { return opened_.load(); }

 private:
  int dial() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(opening_.size())) {
      ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  // Whether fd still stands: what the daemon sent is read and dropped, and one more drip goes.
  bool keep(int fd) const {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      // The daemon answered: this one is done with.
      return false;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    n = ::send(fd, drip_.data(), drip_.size(), MSG_NOSIGNAL);
    return n > 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }

  void run(const std::stop_token& st) {
    while (!st.stop_requested()) {
      for (int& fd : fds_) {
        if (st.stop_requested()) return;
        if (fd >= 0 && !keep(fd)) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          fd = dial();
          if (fd >= 0) ++opened_;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  const int port_;
  const std::string opening_;
  const std::string drip_;
  std::vector<int> fds_;
  std::atomic<size_t> opened_ = 0;
  std::jthread thread_;
};

class Acceptance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { proc::BecomeSubreaper(); }

  void SetUp() override {
    control_ = std::make_unique<fake::Control>(home_ / "control");
    ASSERT_TRUE(control_->SetScript("default", JobService::RunnerScript()));
    port_ = proc::UnusedPort();

    ASSERT_TRUE(gh_.Start());
    gh_.SetAcceptedTokens({std::string(kToken)});
    for (const char* repo : {"acme/web", "acme/api", "acme/tools"}) {
      gh_.SetRepo(repo, {.isPrivate = true, .visibility = "private"});
    }
    const fake::Archive& dist = Distribution::Get();
    ASSERT_TRUE(archives_.Start());
    archives_.Add(dist);
    gh_.SetDownloads({{.os = "linux",
                       .arch = fake::HostArch(),
                       .url = archives_.URLFor(dist.filename),
                       .filename = dist.filename,
                       .sha256 = dist.sha256}});
    jobs_ = std::make_unique<JobService>(gh_, *control_);
    jobs_->Start();
  }

  void TearDown() override {
    daemon_.reset();
    jobs_->Stop();
    for (pid_t pid : processesBelow(home_))
      ::kill(pid, SIGKILL);
    proc::Eventually([&] { return processesBelow(home_).empty(); }, 60s);
    ReapOrphanedChildren();
    archives_.Stop();
    gh_.Stop();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> env() const {
    return {"HOME=" + home_.string(),
            "PATH=/usr/bin:/bin",
            "SKELDRIN_ISOLATED_STORE=1",
            "SKELDRIN_GITHUB_API=" + gh_.URL(),
            "SKELDRIN_DNSSD=" + (home_ / "no-dns-sd").string(),
            "FAKE_RUNNER_CONTROL=" + control_->Dir().string()};
  }

  proc::Outcome cli(std::vector<std::string> args, std::string input = "") const {
    return proc::Run(SKELDRIN_BINARY, args, {.env = env(), .input = std::move(input)});
  }

  void startDaemon() {
    daemon_ = std::make_unique<proc::Child>(SKELDRIN_BINARY, std::vector<std::string>{"serve"},
                                            proc::Options{.env = env()});
  }

  json status() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(10s);
    auto res = c.Get("/api/status");
    if (!res || res->status != 200) return json::object();
    return json::parse(res->body, nullptr, false);
  }

  // Every slot idle with a runner that listens, as the daemon and GitHub's side both see it.
  bool fleetIdle() const {
    json st = status();
    if (!st.contains("slots") || st["slots"].size() != kSlots) return false;
    for (const json& s : st["slots"]) {
      if (s["state"] != "idle") return false;
    }
    return jobs_->Listening().size() == kSlots;
  }

  void waitFleetIdle(const std::string& when) {
    ASSERT_TRUE(proc::Eventually([&] { return fleetIdle(); }, 120s)) << when << "\n"
                                                                     << status().dump(1) << "\n"
                                                                     << daemon_->Err();
  }

  void waitSettled(const std::string& when) {
    ASSERT_TRUE(proc::Eventually([&] { return jobs_->Settled(); }, 240s))
        << when << "\n"
        << describeJobs() << status().dump(1) << "\n"
        << daemon_->Err();
  }

  std::string describeJobs() const {
    std::string out;
    for (const auto& j : jobs_->Jobs()) {
      out += j.name + " state " + std::to_string(static_cast<int>(j.state)) + " runner " +
             j.runner + "\n";
    }
    return out;
  }

  // What the status says agrees with the processes and with the daemon's own log.
  void checkStatusTells(const proc::Child& d) {
    json st = status();
    ASSERT_TRUE(st.contains("slots")) << st.dump();
    const auto pids = jobs_->RunnerPIDs();
    for (const json& s : st["slots"]) {
      SCOPED_TRACE(s.dump());
      if (s["state"] != "idle" && s["state"] != "busy") continue;
      const std::string runner = s["runnerName"];
      ASSERT_TRUE(pids.contains(runner));
      EXPECT_EQ(s["pid"], pids.at(runner));
      EXPECT_FALSE(proc::Ended(pids.at(runner)));
    }
    // The status's events are the latest of those logged, word for word.
    const std::vector<json> logged = loggedEvents(d.Err());
    std::map<int64_t, json> bySeq;
    for (const json& e : logged)
      bySeq[e["seq"].get<int64_t>()] = e;
    ASSERT_FALSE(st["events"].empty());
    for (const json& e : st["events"]) {
      const int64_t seq = e["seq"];
      ASSERT_TRUE(bySeq.contains(seq)) << e.dump();
      EXPECT_EQ(bySeq[seq]["kind"], e["kind"]);
      EXPECT_EQ(bySeq[seq]["message"], e["message"]);
      EXPECT_EQ(bySeq[seq]["slot"], e.value("slot", ""));
    }
    // Jobs completed as counted by the daemon are the completions it logged.
    EXPECT_EQ(st["summary"]["jobsCompleted"], countEvents(logged, "job_finished", "completed"));
  }

  // Nothing runs below HOME and GitHub holds no registration of ours.
  void checkNothingLeft(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(proc::Eventually([&] { return processesBelow(home_).empty(); }, 60s))
        << "left running: " << ::testing::PrintToString(processesBelow(home_));
    for (const std::string& t : kTargets) {
      EXPECT_TRUE(proc::Eventually([&] { return gh_.Runners(t).empty(); }, 60s))
          << "registrations left on " << t << ": "
          << ::testing::PrintToString(names(gh_.Runners(t)));
    }
  }

  testsupport::TempDir tmp_{"skeldrin-acceptance"};
  fs::path home_ = tmp_.path();
  std::unique_ptr<fake::Control> control_;
  int port_ = 0;
  testsupport::FakeGitHub gh_;
  fake::ArchiveServer archives_;
  std::unique_ptr<JobService> jobs_;
  std::unique_ptr<proc::Child> daemon_;
};

// A program on this machine floods the API from loopback: first with more connections than the
// daemon holds, each trickling its header in, then with more POSTs than it has workers, each
// announcing a huge body that comes a byte at a time. The daemon runs with a descriptor limit
// of 512 (so it holds 256 connections), and /healthz keeps answering throughout.
TEST_F(Acceptance, TheAPIKeepsAnsweringALoopbackFlood) {
  auto setup = cli({"setup", "--token-stdin", "--target", "acme/web", "--size", "1", "--overcommit",
                    "--localhost-only", "--listen", "127.0.0.1:" + std::to_string(port_)},
                   std::string(kToken) + "\n");
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  daemon_ = std::make_unique<proc::Child>(
      "/bin/sh",
      std::vector<std::string>{"-c", "ulimit -n 512 && exec \"$0\" serve", SKELDRIN_BINARY},
      proc::Options{.env = env()});
  // One answer, within a backstop far beyond what an answer takes (milliseconds) and short of
  // how long a flooding connection may hold on (10 s).
  auto healthz = [&](std::string& why) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(5s);
    auto res = c.Get("/healthz");
    if (!res) {
      why = httplib::to_string(res.error());
      return false;
    }
    why = std::to_string(res->status) + " " + res->body;
    return res->status == 200 && res->body == "ok";
  };
  std::string why;
  ASSERT_TRUE(proc::Eventually([&] { return healthz(why); }, 120s)) << why << daemon_->Err();

  struct Wave {
    std::string name;
    size_t count;
    std::string opening, drip;
  };
  const std::vector<Wave> waves = {
      {"headers trickling in", 300, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", "a"},
      {"huge bodies trickling in", 300,
       "POST /api/drain HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Skeldrin-Request: flood\r\n"
       "Content-Length: 1000000000\r\n\r\n",
       "x"},
  };
  for (const Wave& w : waves) {
    SCOPED_TRACE(w.name);
    Flood flood(port_, w.count, w.opening, w.drip);
    ASSERT_TRUE(proc::Eventually([&] { return flood.Opened() >= w.count; }, 60s))
        << flood.Opened() << " connections opened";
    // Probes for as long as a request may take to arrive, and more.
    for (int i = 0; i < 24; ++i) {
      EXPECT_TRUE(healthz(why)) << "probe " << i << ": " << why;
      std::this_thread::sleep_for(500ms);
    }
  }
  EXPECT_FALSE(daemon_->Wait(0ms)) << "the daemon ended";
}

TEST_F(Acceptance, AFleetLivesThroughBurstsFaultsAKillADrainAndAResume) {
  // Setup, as a user runs it with the token piped in.
  auto setup = cli({"setup", "--token-stdin", "--target", "acme/web", "--target", "acme/api",
                    "--target", "org:acme", "--size", std::to_string(kSlots), "--overcommit",
                    "--localhost-only", "--listen", "127.0.0.1:" + std::to_string(port_)},
                   std::string(kToken) + "\n");
  ASSERT_EQ(setup.code, 0) << setup.out << setup.err;
  EXPECT_THAT(setup.out, HasSubstr("Next steps:"));
  EXPECT_THAT(setup.out + setup.err, Not(HasSubstr(kToken)));
  const fs::path configPath = home_ / ".skeldrin" / "config.json";
  // The organisation's demand comes from a repository that is not a target of its own.
  auto text = base::ReadFile(configPath, base::FileBytes(64 << 20));
  ASSERT_TRUE(text) << text.error();
  json cfg = json::parse(*text);
  EXPECT_THAT(cfg.dump(), Not(HasSubstr(kToken)));
  cfg["pools"][0]["watchRepos"] = {"acme/tools"};
  // The disk budget is the test's, not the free space of whatever machine runs it.
  cfg["capacity"]["diskPerSlotGB"] = 1;
  cfg["capacity"]["reservedDiskGB"] = 0;
  ASSERT_TRUE(base::WriteFileAtomic(configPath, cfg.dump(2)));

  // Serve: every slot gets a runner that listens.
  startDaemon();
  waitFleetIdle("after the first start");
  EXPECT_EQ(archives_.Requests(Distribution::Get().filename), 1);
  {
    auto st = cli({"status", "--url", url()});
    ASSERT_EQ(st.code, 0) << st.err;
    EXPECT_THAT(st.out, HasSubstr("mode active"));
    EXPECT_THAT(st.out, HasSubstr("slots 4  idle 4  busy 0"));
    for (const std::string& t : kTargets)
      EXPECT_THAT(st.out, HasSubstr("target " + t + "  idle "));
  }
  checkStatusTells(*daemon_);

  // Two bursts of jobs while GitHub fails registrations and rate limits for a while.
  gh_.ScriptNext(Route::GenerateJITConfig, Reply::Error(500, "Internal Server Error"), 2);
  const auto reset = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + 3s)
                         .count();
  Reply limited = Reply::Error(403, "API rate limit exceeded for user ID 1.");
  limited.headers.emplace_back("x-ratelimit-remaining", "0");
  limited.headers.emplace_back("x-ratelimit-reset", std::to_string(reset));
  gh_.ScriptNext(Route::ListRuns, limited, 2);
  struct Queued {
    std::string name, target, repo;
    Kind kind;
  };
  const std::vector<Queued> burst1 = {
      {"b1-web-1", "acme/web", "acme/web", Kind::Ok},
      {"b1-web-2", "acme/web", "acme/web", Kind::Crash},
      {"b1-web-3", "acme/web", "acme/web", Kind::Ok},
      {"b1-web-4", "acme/web", "acme/web", Kind::Fail},
      {"b1-api-1", "acme/api", "acme/api", Kind::Ok},
      {"b1-api-2", "acme/api", "acme/api", Kind::Ok},
      {"b1-org-1", "org:acme", "acme/tools", Kind::Ok},
      {"b1-org-2", "org:acme", "acme/tools", Kind::Crash},
  };
  const std::vector<Queued> burst2 = {
      {"b2-web-1", "acme/web", "acme/web", Kind::Ok},
      {"b2-web-2", "acme/web", "acme/web", Kind::Ok},
      {"b2-web-3", "acme/web", "acme/web", Kind::Ok},
      {"b2-api-1", "acme/api", "acme/api", Kind::Crash},
      {"b2-api-2", "acme/api", "acme/api", Kind::Ok},
      {"b2-org-1", "org:acme", "acme/tools", Kind::Ok},
      {"b2-org-2", "org:acme", "acme/tools", Kind::Ok},
      {"b2-org-3", "org:acme", "acme/tools", Kind::Fail},
  };
  for (const auto& q : burst1)
    jobs_->Queue(q.name, q.target, q.repo, q.kind);
  ASSERT_TRUE(proc::Eventually(
      [&] {
        int settled = 0;
        for (const auto& j : jobs_->Jobs())
          settled += j.state == State::Finished || j.state == State::Interrupted;
        return settled >= 4;
      },
      120s))
      << describeJobs() << daemon_->Err();
  for (const auto& q : burst2)
    jobs_->Queue(q.name, q.target, q.repo, q.kind);
  waitSettled("after the bursts");
  waitFleetIdle("after the bursts");
  checkStatusTells(*daemon_);
  {
    const auto events = loggedEvents(daemon_->Err());
    EXPECT_GE(countEvents(events, "error", "HTTP 500: Internal Server Error"), 1);
    // The run listings are polled every 15 s, so the bursts may be over before the limit shows.
    EXPECT_TRUE(proc::Eventually(
        [&] {
          return countEvents(loggedEvents(daemon_->Err()), "error",
                             "HTTP 403: API rate limit exceeded") >= 1;
        },
        120s));
    // Killed by a signal, as a crashed runner is.
    EXPECT_GE(countEvents(events, "exited", "exited with code -1"), 3) << daemon_->Err();
  }

  // SIGKILL while two jobs run, and a restart.
  jobs_->Queue("web-long", "acme/web", "acme/web", Kind::Long);
  jobs_->Queue("org-long", "org:acme", "acme/tools", Kind::Long);
  // Killed once the daemon has seen both jobs start, every other slot listens, and its status
  // names a live runner in each slot (a runner may listen before the daemon has noted its pid).
  json before;
  const auto everySlotHasARunner = [&] {
    before = status();
    if (!before.contains("slots") || before["slots"].size() != size_t{kSlots}) return false;
    return std::ranges::all_of(before["slots"],
                               [](const json& s) { return s.value("pid", 0) > 0; });
  };
  ASSERT_TRUE(proc::Eventually(
      [&] {
        const auto events = loggedEvents(daemon_->Err());
        return countEvents(events, "job_started", "running job web-long") == 1 &&
               countEvents(events, "job_started", "running job org-long") == 1 &&
               jobs_->Listening().size() == kSlots - 2 && everySlotHasARunner();
      },
      120s))
      << describeJobs() << before.dump() << daemon_->Err();
  std::vector<pid_t> orphans;
  for (const json& s : before["slots"])
    orphans.push_back(s["pid"].get<pid_t>());
  daemon_->Signal(SIGKILL);
  ASSERT_EQ(daemon_->Wait(30s), 128 + SIGKILL);
  const std::string killedLog = daemon_->Err();
  for (pid_t pid : orphans)
    EXPECT_FALSE(proc::Ended(pid)) << pid << ": a runner outlives the daemon until it is reaped";

  // Orphaned runners that listen would take new jobs (and lose them to the reaping), so new work
  // comes once the restarted daemon has reaped them; the two that run a job finish it first.
  std::set<pid_t> busyOrphans;
  for (const std::string job : {"web-long", "org-long"}) {
    const auto pids = jobs_->RunnerPIDs();
    busyOrphans.insert(pids.at(jobs_->Find(job)->runner));
  }
  startDaemon();
  ASSERT_TRUE(proc::Eventually(
      [&] {
        return std::ranges::all_of(
            orphans, [&](pid_t pid) { return busyOrphans.contains(pid) || proc::Ended(pid); });
      },
      60s))
      << daemon_->Err();
  ASSERT_TRUE(proc::Eventually([&] { return status()["summary"].value("busy", 0) == 2; }, 60s))
      << status().dump();
  for (pid_t pid : busyOrphans)
    EXPECT_FALSE(proc::Ended(pid)) << pid << ": a runner that runs a job keeps running";
  for (const std::string job : {"web-long", "org-long"}) {
    ASSERT_TRUE(jobs_->Release(job));
    EXPECT_TRUE(proc::Eventually([&] { return jobs_->Find(job)->state == State::Finished; }, 60s))
        << job << describeJobs();
  }
  jobs_->Queue("web-after", "acme/web", "acme/web", Kind::Ok);
  jobs_->Queue("api-after", "acme/api", "acme/api", Kind::Ok);
  waitFleetIdle("after the restart");
  waitSettled("after the restart");
  {
    const auto events = loggedEvents(daemon_->Err());
    EXPECT_EQ(countEvents(events, "killed", "killed orphaned runner process group"), kSlots - 2)
        << daemon_->Err();
    EXPECT_EQ(countEvents(events, "exited", "the runner a previous daemon left has ended"), 2)
        << daemon_->Err();
    EXPECT_GE(countEvents(events, "recycled", "stale offline registration(s) of ours"), 1);
  }
  for (pid_t pid : orphans)
    EXPECT_TRUE(proc::Ended(pid)) << pid << " outlived the restart";
  // Only runners that are alive are registered.
  const auto pids = jobs_->RunnerPIDs();
  for (const std::string& t : kTargets) {
    for (const auto& r : gh_.Runners(t)) {
      ASSERT_TRUE(pids.contains(r.name)) << r.name;
      EXPECT_FALSE(proc::Ended(pids.at(r.name))) << r.name << " is registered but gone";
    }
  }
  EXPECT_EQ(archives_.Requests(Distribution::Get().filename), 1) << "the distribution is kept";
  checkStatusTells(*daemon_);

  // Drain with --wait while a job runs: the job finishes, everything else goes away.
  jobs_->Queue("web-slow", "acme/web", "acme/web", Kind::Slow);
  ASSERT_TRUE(
      proc::Eventually([&] { return jobs_->Find("web-slow")->state == State::Running; }, 60s));
  auto drain = cli({"drain", "--wait", "--url", url()});
  EXPECT_EQ(drain.code, 0) << drain.err;
  EXPECT_EQ(drain.out, "fleet is draining\nfleet is drained; safe to update\n");
  // GitHub's side notices the finished job a moment after the runner has gone.
  EXPECT_TRUE(
      proc::Eventually([&] { return jobs_->Find("web-slow")->state == State::Finished; }, 60s))
      << describeJobs();
  checkNothingLeft("after drain --wait");
  {
    json st = status();
    EXPECT_EQ(st["mode"], "drained");
    EXPECT_EQ(st["summary"]["busy"], 0);
    EXPECT_EQ(st["summary"]["idle"], 0);
  }
  jobs_->Queue("api-drained", "acme/api", "acme/api", Kind::Ok);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(jobs_->Find("api-drained")->state, State::Queued) << "a drained fleet takes no job";

  auto resume = cli({"resume", "--url", url()});
  EXPECT_EQ(resume.code, 0) << resume.err;
  EXPECT_EQ(resume.out, "fleet is active\n");
  waitSettled("after resume");
  waitFleetIdle("after resume");
  checkStatusTells(*daemon_);

  // Stop as the service manager does.
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(60s), 0) << daemon_->Err();
  EXPECT_THAT(daemon_->Err(), HasSubstr(R"("msg":"skeldrin stopped")"));
  checkNothingLeft("after the stop");

  // Every job ran once, on a runner of its own target, and ended the way it was meant to.
  const std::string allLogs = killedLog + daemon_->Err();
  const bool failedBefore = HasFailure();
  if (failedBefore) ADD_FAILURE() << "daemon logs:\n" << allLogs;
  const auto events = loggedEvents(allLogs);
  SCOPED_TRACE(describeJobs());
  std::set<std::string> runnersUsed;
  for (const auto& j : jobs_->Jobs()) {
    SCOPED_TRACE(j.name);
    EXPECT_FALSE(j.runner.empty());
    EXPECT_TRUE(runnersUsed.insert(j.runner).second) << j.runner << " took a second job";
    const bool completes = j.kind == Kind::Ok || j.kind == Kind::Fail || j.kind == Kind::Slow;
    // The long jobs ran on runners whose daemon was killed: the next one let them finish and
    // read their end from the runner's output file.
    const bool finishes = completes || j.kind == Kind::Long;
    EXPECT_EQ(j.state, finishes ? State::Finished : State::Interrupted);
    EXPECT_EQ(countEvents(events, "job_started", "running job " + j.name), 1);
    EXPECT_EQ(countEvents(events, "job_finished", "job " + j.name + " completed"),
              finishes ? 1 : 0);
  }
  // A job that ended the wrong way is told by what the daemon logged about its runner.
  if (!failedBefore && HasFailure()) ADD_FAILURE() << "daemon logs:\n" << allLogs;
}

}  // namespace
}  // namespace skeldrin::acceptance
