// Runs the release `skeldrin serve` against the fake GitHub API and the fake runner distribution,
// all on 127.0.0.1 with a temporary HOME, for scripts/bench. The release daemon takes runner
// archives over https only: the archive is served over https under a certificate authority made
// for the run, which the daemon alone trusts (bench/https_files.h).
//
//   skeldrin-bench-env serve [--slots N] [--events N] [--status-file PATH]
//     Starts the daemon with N slots (default 32), lets runners run a job and recycle until the
//     status holds at least --events events (default 200), waits until every slot is idle, writes
//     the status document to PATH, prints "endpoint=", "pid=", "github=" (the fake API's URL),
//     "token=" and then "ready" lines, and keeps everything up until SIGTERM or SIGINT.
//   skeldrin-bench-env turnaround [--cycles N] [--job-ms N]
//     One slot: ends its runner N times (default 60) and times the way to the next runner
//     listening, with the floors beside it; each job runs --job-ms (default 3000) before the bench
//     ends it, then N more jobs end as they begin (the "quick_" keys). The daemon reaches the fake
//     GitHub API through a forwarding stop that notes when each generate-jitconfig request arrives
//     and when its answer leaves, and the slot folder is watched for the fresh copy; with the
//     daemon's own event times that splits each cycle into copy, registration, runner start-up and
//     the daemon's share. Prints key=value lines, times in milliseconds.
//   --daemon PATH runs that skeldrin program instead of this tree's (a build of another commit).
//
// Every process it starts is ended before it returns.

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/inotify.h>
#include <sys/poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/https_files.h"
#include "internal/base/file.h"
#include "internal/base/time.h"
#include "internal/runner/detail.h"
#include "tests/support/github/fake_github.h"
#include "tests/support/process/process.h"
#include "tests/support/runner/fake_runner.h"
#include "tests/support/temp/temp.h"

namespace {

namespace fs = std::filesystem;
namespace fake = skeldrin::testsupport::runner;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// In the shape of a real token, so the app's setup takes it too.
constexpr char kToken[] = "ghp_0123456789abcdefghijABCDEFGHIJ012345";

// Starts argv with env, output to logPath (or /dev/null when empty); 0 when it failed.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& logPath, const std::string& cwd = "") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* out = logPath.empty() ? "/dev/null" : logPath.c_str();
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argStore = args;
  std::vector<char*> argv;
  for (auto& a : argStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  if (const char* p = std::getenv("PATH")) envStore.push_back(std::string("PATH=") + p);
  std::vector<char*> envp;
  for (auto& e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : 0;
}

// Waits for pid up to limit; true when it ended.
bool waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Waits for a short-lived child without polling, so the floors carry no sleep.
void reap(pid_t pid) {
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
  double median = 0, p95 = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  };
  return {at(0.5), at(0.95)};
}

void printStats(const std::string& key, const std::vector<double>& v) {
  if (v.empty()) {
    // Nothing measured, which a zero would hide.
    std::printf("%s_median=-\n%s_p95=-\n", key.c_str(), key.c_str());
    return;
  }
  Stats s = stats(v);
  std::printf("%s_median=%.3f\n%s_p95=%.3f\n", key.c_str(), s.median, key.c_str(), s.p95);
}

// Waits on a folder for a file to be moved or written into place.
class Watch {
 public:
  explicit Watch(const fs::path& dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~Watch() {
    if (fd_ >= 0) ::close(fd_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  struct Seen {
    Clock::time_point steady;
    std::chrono::system_clock::time_point sys;
  };

  // When name appeared (the first time since it was last taken), nullopt on timeout.
  std::optional<Seen> WaitFor(const std::string& name, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (true) {
      if (auto it = seen_.find(name); it != seen_.end()) {
        Seen s = it->second;
        seen_.erase(it);
        return s;
      }
      if (Clock::now() >= until) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      const Seen now{Clock::now(), std::chrono::system_clock::now()};
      alignas(inotify_event) char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->len > 0) seen_.try_emplace(ev->name, now);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  void Forget() { seen_.clear(); }

 private:
  int fd_ = -1;
  std::map<std::string, Seen> seen_;
};

// Notes, as they happen, when folders appear in dir (a thread of its own reads the events, so
// the times do not wait for the reader).
class FolderWatch {
 public:
  struct Created {
    std::string name;
    Clock::time_point steady;
    std::chrono::system_clock::time_point sys;
  };

  explicit FolderWatch(const fs::path& dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~FolderWatch() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  bool Ok() const { return fd_ >= 0; }

  // The first folder created after t.
  std::optional<Created> FirstAfter(Clock::time_point t) const {
    std::lock_guard lock(mu_);
    for (const auto& c : seen_)
      if (c.steady > t) return c;
    return std::nullopt;
  }

 private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto steady = Clock::now();
      const auto sys = std::chrono::system_clock::now();
      alignas(inotify_event) char buf[8192];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      std::lock_guard lock(mu_);
      for (ssize_t off = 0; n > 0 && off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->len > 0 && (ev->mask & IN_ISDIR)) seen_.push_back({ev->name, steady, sys});
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  int fd_ = -1;
  mutable std::mutex mu_;
  std::vector<Created> seen_;
  std::jthread thread_;
};

// Forwards every request on loopback to the fake GitHub API and notes when a generate-jitconfig
// request has arrived (read whole) and when its answer is handed back. Its own hop to the fake
// is inside those times.
class StampingProxy {
 public:
  struct Stamp {
    Clock::time_point steadyIn;
    std::chrono::system_clock::time_point in, out;
  };

  ~StampingProxy() { Stop(); }

  bool Start(int upstreamPort) {
    upstream_ = upstreamPort;
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      const bool jit =
          req.method == "POST" && req.path.ends_with("/actions/runners/generate-jitconfig");
      Stamp st{Clock::now(), std::chrono::system_clock::now(), {}};
      httplib::Client c("127.0.0.1", upstream_);
      c.set_url_encode(false);
      c.set_read_timeout(30, 0);
      httplib::Request up;
      up.method = req.method;
      up.path = req.target;
      for (const auto& [k, v] : req.headers) {
        if (hopByHop(k) || k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" ||
            k == "LOCAL_PORT")
          continue;
        up.headers.emplace(k, v);
      }
      up.body = req.body;
      httplib::Response got;
      httplib::Error err = httplib::Error::Success;
      if (!c.send(up, got, err)) {
        res.status = 502;
        return;
      }
      res.status = got.status;
      for (const auto& [k, v] : got.headers)
        if (!hopByHop(k)) res.headers.emplace(k, v);
      res.body = std::move(got.body);
      if (jit) {
        st.out = std::chrono::system_clock::now();
        std::lock_guard lock(mu_);
        stamps_.push_back(st);
      }
    };
    for (const char* pattern : {".*"}) {
      svr_.Get(pattern, forward);
      svr_.Post(pattern, forward);
      svr_.Put(pattern, forward);
      svr_.Patch(pattern, forward);
      svr_.Delete(pattern, forward);
    }
    svr_.set_tcp_nodelay(true);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    return true;
  }
  void Stop() {
    if (thread_.joinable()) {
      svr_.stop();
      thread_.join();
    }
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // The first registration that arrived after t.
  std::optional<Stamp> FirstAfter(Clock::time_point t) const {
    std::lock_guard lock(mu_);
    for (const auto& s : stamps_)
      if (s.steadyIn > t) return s;
    return std::nullopt;
  }

 private:
  static bool hopByHop(const std::string& name) {
    for (const char* h : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive",
                          "Accept-Encoding", "Content-Encoding"})
      if (::strcasecmp(name.c_str(), h) == 0) return true;
    return false;
  }

  httplib::Server svr_;
  std::thread thread_;
  int upstream_ = 0;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Stamp> stamps_;
};

// The daemon program the bench runs: this tree's, or another build's (--daemon), so that one
// bench measures two commits in turn.
std::string daemonProgram = SKELDRIN_BINARY;

// The fake GitHub, the fake distribution and a temporary HOME with a configuration.
class Env {
 public:
  // entries: the distribution to serve (the small fake one unless given).
  bool Setup(int slots, std::string& err, const std::vector<fake::Entry>& entries = {}) {
    try {
      tmp_.emplace("skeldrin-bench");
    } catch (const std::runtime_error&) {
      err = "mkdtemp failed";
      return false;
    }
    home_ = tmp_->path();
    control_.emplace(home_ / "control");
    if (!gh_.Start()) {
      err = "could not start the fake GitHub API";
      return false;
    }
    if (!archives_.Start(home_, err)) {
      err = "could not serve the runner archive over https: " + err;
      return false;
    }
    gh_.SetAcceptedTokens({kToken});
    gh_.SetRepo("acme/web", {.isPrivate = true, .visibility = "private"});
    auto archive =
        entries.empty()
            ? fake::BuildArchive(home_ / "archives", "2.321.0", fake::HostArch())
            : fake::BuildArchive(home_ / "archives",
                                 "actions-runner-linux-" + fake::HostArch() + "-2.321.0.tar.gz",
                                 entries);
    if (!archive) {
      err = archive.error().Text();
      return false;
    }
    archive_ = *archive;
    archives_.Add(archive->filename, archive->bytes);
    gh_.SetDownloads({{.os = "linux",
                       .arch = fake::HostArch(),
                       .url = archives_.URLFor(archive->filename),
                       .filename = archive->filename,
                       .sha256 = archive->sha256}});
    port_ = skeldrin::testsupport::process::UnusedPort();
    // The fake runners need next to nothing; the host budget would park most of 32 slots, and
    // the disk's (20 GB kept free, 15 GB a slot) would start none on a disk with less than 35 GB.
    const std::string config = fmt::format(
        R"({{"listen":"127.0.0.1:{}","dataDir":"{}","capacity":{{"overcommit":true,"diskPerSlotGB":0.5,"reservedDiskGB":0}},"pools":[{{"targets":["acme/web"],"size":{}}}]}})",
        port_, (home_ / "data").string(), slots);
    if (auto st = skeldrin::base::WriteFileAtomic(home_ / "config.json", config); !st) {
      err = st.error().Text();
      return false;
    }
    return true;
  }

  // The daemon reaches the fake GitHub at api, the fake's own URL when empty.
  bool StartDaemon(std::string& err, const std::string& api = "") {
    const std::vector<std::string> env = {"HOME=" + home_.string(),
                                          "SKELDRIN_ISOLATED_STORE=1",
                                          std::string("SKELDRIN_GITHUB_TOKEN=") + kToken,
                                          "SKELDRIN_GITHUB_API=" + (api.empty() ? gh_.URL() : api),
                                          "SKELDRIN_DNSSD=" + (home_ / "no-dns-sd").string(),
                                          "FAKE_RUNNER_CONTROL=" + control_->Dir().string()};
    const auto argv = archives_.Trusting(
        {daemonProgram, "serve", "--config", (home_ / "config.json").string()}, err);
    if (argv.empty()) return false;
    pid_ = spawn(argv, env, (home_ / "daemon.log").string());
    if (pid_ == 0) err = "could not start " + daemonProgram;
    return pid_ != 0;
  }

  // Stops the daemon (it stops its runners), then everything else, and removes the folder.
  void Teardown() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      if (!waitFor(pid_, 60s)) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_, 10s);
      }
      pid_ = 0;
    }
    skeldrin::testsupport::process::CollectOrphans();
    archives_.Stop();
    gh_.Stop();
    tmp_.reset();
  }

  std::optional<nlohmann::json> Status() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(10s);
    auto res = c.Get("/api/status");
    if (!res || res->status != 200) return std::nullopt;
    auto doc = nlohmann::json::parse(res->body, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
  }
  std::string StatusBody() const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get("/api/status");
    return res && res->status == 200 ? res->body : "";
  }

  int IdleSlots() const {
    auto st = Status();
    if (!st || !st->contains("slots")) return -1;
    int idle = 0;
    for (const auto& s : (*st)["slots"])
      if (s.value("state", "") == "idle") ++idle;
    return idle;
  }
  size_t Events() const {
    auto st = Status();
    if (!st || !st->contains("events")) return 0;
    return (*st)["events"].size();
  }

  std::string DaemonLog() const {
    return skeldrin::base::ReadFile(home_ / "daemon.log", base::FileBytes(64 << 20)).value_or("");
  }
  bool Alive() const {
    int status = 0;
    return pid_ != 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  std::optional<skeldrin::testsupport::TempDir> tmp_;
  fs::path home_;
  skeldrin::testsupport::FakeGitHub gh_;
  skeldrin::bench::HTTPSFiles archives_;
  std::optional<fake::Control> control_;
  fake::Archive archive_;
  int port_ = 0;
  pid_t pid_ = 0;
};

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit, const Env& env) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until || !env.Alive()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

int fail(Env& env, const std::string& msg) {
  std::fprintf(stderr, "skeldrin-bench-env: %s\n", msg.c_str());
  const std::string log = env.DaemonLog();
  if (!log.empty()) {
    std::fprintf(stderr, "daemon log (tail):\n%s\n",
                 log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
  }
  env.Teardown();
  return 1;
}

int serveMode(int slots, size_t events, const std::string& statusFile) {
  Env env;
  std::string err;
  if (!env.Setup(slots, err)) return fail(env, err);
  // Runners run one job and exit until the event ring is full, then they listen and idle.
  if (!env.control_->SetScript("default", "listen; job bench; done bench; exit 0"))
    return fail(env, "write the runner script");
  if (!env.StartDaemon(err)) return fail(env, err);
  if (!waitUntil([&] { return env.Events() >= events; }, 180s, env))
    return fail(env, fmt::format("the status did not reach {} events", events));
  if (!env.control_->SetScript("default", "listen; idle"))
    return fail(env, "write the runner script");
  if (!waitUntil([&] { return env.IdleSlots() == slots; }, 180s, env))
    return fail(env, fmt::format("not every one of the {} slots turned idle", slots));

  const std::string body = env.StatusBody();
  if (!statusFile.empty()) {
    if (auto st = skeldrin::base::WriteFileAtomic(statusFile, body); !st)
      return fail(env, st.error().Text());
  }
  std::printf("endpoint=http://127.0.0.1:%d/api/status\npid=%d\nstatus_bytes=%zu\nevents=%zu\n",
              env.port_, static_cast<int>(env.pid_), body.size(), env.Events());
  // Where an app watching this daemon finds the same fake GitHub, and the token it accepts.
  std::printf("github=%s\ntoken=%s\n", env.gh_.URL().c_str(), kToken);
  std::printf("ready\n");
  std::fflush(stdout);

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  int sig = 0;
  sigwait(&stops, &sig);
  env.Teardown();
  return 0;
}

// The event times of one incarnation, as the daemon recorded them.
struct Marks {
  std::optional<skeldrin::base::Time> exited, provisioned, started, connected;
};

// One set of turnaround cycles: each row's samples, in milliseconds.
struct Turns {
  std::vector<double> total, exitSeen, wipe, copyOnly, copy, reg, answered, spawned, runnerUp,
      share;
  int spareReady = 0;  // cycles whose job ended with the slot's next copy made
};

int turnaroundMode(int cycles, int jobMs) {
  // A distribution of a real runner's size, so the copy weighs what it weighs in use.
  const std::vector<fake::Entry> dist = fake::BulkDistEntries("2.321.0", 5000, 180'000'000);
  Env env;
  std::string err;
  if (!env.Setup(1, err, dist)) return fail(env, err);
  StampingProxy proxy;
  if (!proxy.Start(env.gh_.Port())) return fail(env, "could not start the forwarding stop");
  Watch watch(env.control_->Dir());
  // Each runner marks itself listening ("up"), holds a job until the bench cues "go", finishes
  // it and marks its exit ("down") as its last step: a runner that ran a job is recycled at once.
  if (!env.control_->SetScript("default",
                               "listen; touch up; job bench; await go; done bench; touch down"))
    return fail(env, "write the runner script");
  if (!env.StartDaemon(err, proxy.URL())) return fail(env, err);
  if (!watch.WaitFor("up", 120s)) return fail(env, "the first runner did not listen");
  // The first runner's copy made the folder where the daemon makes slot copies before it renames
  // them into "slots"; a folder created there is a copy begun. A daemon that makes the next copy
  // while the job runs makes it there too, under the slot's name with ".spare", and keeps it in
  // the spare folder until the runner ends.
  const fs::path spares = env.home_ / "data" / ".slots-spare";
  FolderWatch slotFolders(env.home_ / "data" / ".slots-copying");
  if (!slotFolders.Ok()) return fail(env, "could not watch the copying folder");

  int64_t lastSeq = 0;
  // Cycles whose job runs for hold before the bench cues its end.
  auto run = [&](int n, std::chrono::milliseconds hold, Turns& out) -> std::string {
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_for(hold);
      std::error_code ec;
      if (!fs::is_empty(spares, ec) && !ec) ++out.spareReady;
      if (!env.control_->Cue("go")) return "write the cue";
      auto down = watch.WaitFor("down", 30s);
      if (!down) return fmt::format("cycle {}: the runner did not finish", i);
      auto up = watch.WaitFor("up", 30s);
      if (!up) return fmt::format("cycle {}: the next runner did not listen", i);
      out.total.push_back(ms(up->steady - down->steady));

      // Wait for the daemon to record the connection, then read this cycle's marks.
      Marks m;
      const auto until = Clock::now() + 10s;
      while (Clock::now() < until) {
        auto st = env.Status();
        m = {};
        int64_t maxSeq = lastSeq;
        if (st && st->contains("events")) {
          for (const auto& e : (*st)["events"]) {
            int64_t seq = e.value("seq", int64_t{0});
            if (seq <= lastSeq) continue;
            maxSeq = std::max(maxSeq, seq);
            auto t = skeldrin::base::ParseRFC3339(e.value("time", ""));
            if (!t) continue;
            const std::string kind = e.value("kind", "");
            if (kind == "exited") m.exited = *t;
            if (kind == "provisioned") m.provisioned = *t;
            if (kind == "started") m.started = *t;
            if (kind == "connected") m.connected = *t;
          }
        }
        if (m.connected) {
          lastSeq = maxSeq;
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      // A copy begun for this turn: a slot's folder, not a spare for the next one.
      auto created = slotFolders.FirstAfter(down->steady);
      if (created && created->steady > up->steady) created.reset();
      auto stamp = proxy.FirstAfter(down->steady);
      if (m.exited && m.provisioned && m.started && stamp) {
        // Wall-clock times in ns: the daemon's events, the bench's marks and stamps.
        auto at = [](std::chrono::system_clock::time_point t) {
          return skeldrin::base::Time(std::chrono::time_point_cast<skeldrin::base::Duration>(t))
              .UnixNano();
        };
        auto d = [](int64_t a, int64_t b) { return static_cast<double>(b - a) / 1e6; };
        const int64_t exitAt = at(down->sys), exited = m.exited->UnixNano(), asked = at(stamp->in),
                      told = at(stamp->out), provisioned = m.provisioned->UnixNano(),
                      started = m.started->UnixNano(), listening = at(up->sys);
        out.exitSeen.push_back(d(exitAt, exited));
        if (created) {
          const int64_t folder = at(created->sys);
          out.wipe.push_back(d(exited, folder));
          out.copyOnly.push_back(d(folder, asked));
        }
        out.copy.push_back(d(exited, asked));
        out.reg.push_back(d(asked, told));
        out.answered.push_back(d(told, provisioned));
        out.spawned.push_back(d(provisioned, started));
        out.runnerUp.push_back(d(started, listening));
        out.share.push_back(d(exitAt, exited) + d(told, provisioned) + d(provisioned, started));
      }
    }
    return "";
  };
  // Jobs that run as long as real ones do, so the next copy is ready as they end; then jobs that
  // end as they begin, so it is not: each runner idles until the cue, then runs its job at once.
  // A runner reads its script as it starts, so one cycle more starts the first of those.
  Turns held, quick, flush;
  if (std::string e = run(cycles, std::chrono::milliseconds(jobMs), held); !e.empty())
    return fail(env, e);
  if (!env.control_->SetScript("default",
                               "listen; touch up; await go; job bench; done bench; touch down"))
    return fail(env, "write the runner script");
  if (std::string e = run(1, std::chrono::milliseconds(jobMs), flush); !e.empty())
    return fail(env, e);
  if (std::string e = run(cycles, 0ms, quick); !e.empty()) return fail(env, e);
  env.Teardown();
  proxy.Stop();

  // Floors, on the same distribution: a copy of it, removing that copy, one registration call,
  // a bare spawn, and the fake runner's own start up to "listening".
  Env floorEnv;
  if (!floorEnv.Setup(1, err)) return fail(floorEnv, err);
  const fs::path distDir = floorEnv.home_ / "dist";
  if (!fake::WriteTree(distDir, dist)) return fail(floorEnv, "write the tree");
  std::vector<double> floorCopy, floorRemove, floorReg, bare, runnerStart, copyOne, copySpread;
  Watch floorWatch(floorEnv.control_->Dir());
  for (int i = 0; i < cycles; ++i) {
    const fs::path dst = floorEnv.home_ / fmt::format("copy-{}", i);
    auto t0 = Clock::now();
    pid_t p = spawn({"/bin/cp", "-a", distDir.string(), dst.string()}, {}, "");
    reap(p);
    floorCopy.push_back(ms(Clock::now() - t0));

    // The daemon's own copy (a clone per file where the file system shares blocks, else
    // copy_file_range), on one thread and spread over workers; in turn with cp -a.
    for (auto [threads, into] :
         {std::pair{1, &copyOne},
          std::pair{skeldrin::runner::detail::slotCopyThreads, &copySpread}}) {
      const fs::path to = floorEnv.home_ / fmt::format("daemon-copy-{}", threads);
      t0 = Clock::now();
      if (skeldrin::runner::detail::copyDist(distDir, to, threads)) {
        into->push_back(ms(Clock::now() - t0));
      }
      std::error_code rec;
      fs::remove_all(to, rec);
    }

    httplib::Client c("127.0.0.1", floorEnv.gh_.Port());
    c.set_bearer_token_auth(kToken);
    const std::string body = fmt::format(
        R"({{"name":"bench-{}","runner_group_id":1,"labels":["self-hosted"],"work_folder":"_work"}})",
        i);
    t0 = Clock::now();
    auto res =
        c.Post("/repos/acme/web/actions/runners/generate-jitconfig", body, "application/json");
    if (res && res->status / 100 == 2) floorReg.push_back(ms(Clock::now() - t0));

    t0 = Clock::now();
    p = spawn({"/bin/true"}, {}, "");
    reap(p);
    bare.push_back(ms(Clock::now() - t0));

    std::error_code ec;
    floorWatch.Forget();
    t0 = Clock::now();
    p = spawn({(dst / "run.sh").string()},
              {"ACTIONS_RUNNER_INPUT_JITCONFIG=" + fake::EncodeScript("listen; touch up; exit 0"),
               "FAKE_RUNNER_CONTROL=" + floorEnv.control_->Dir().string()},
              "", dst.string());
    auto up = floorWatch.WaitFor("up", 30s);
    if (up) runnerStart.push_back(ms(up->steady - t0));
    reap(p);
    t0 = Clock::now();
    fs::remove_all(dst, ec);
    if (!ec) floorRemove.push_back(ms(Clock::now() - t0));
  }
  floorEnv.Teardown();

  std::printf("job_ms=%d\n", jobMs);
  for (const auto& [prefix, t] : {std::pair{"", &held}, std::pair{"quick_", &quick}}) {
    const std::string p = prefix;
    std::printf("%scycles=%zu\n%ssplit_cycles=%zu\n%sspare_ready_cycles=%d\n", prefix,
                t->total.size(), prefix, t->share.size(), prefix, t->spareReady);
    std::printf("%scopy_split_cycles=%zu\n", prefix, t->wipe.size());
    printStats(p + "turnaround", t->total);
    printStats(p + "exit_to_exited_event", t->exitSeen);
    printStats(p + "exited_to_slot_folder", t->wipe);
    printStats(p + "slot_folder_to_registration", t->copyOnly);
    printStats(p + "copy", t->copy);
    printStats(p + "registration", t->reg);
    printStats(p + "registration_to_provisioned", t->answered);
    printStats(p + "provisioned_to_started", t->spawned);
    printStats(p + "started_to_listening", t->runnerUp);
    printStats(p + "daemon_share", t->share);
  }
  printStats("floor_cp", floorCopy);
  printStats("floor_remove", floorRemove);
  printStats("copy_one_thread", copyOne);
  printStats("copy_spread", copySpread);
  std::printf("copy_threads=%d\n", skeldrin::runner::detail::slotCopyThreads);
  printStats("floor_registration", floorReg);
  printStats("floor_spawn", bare);
  printStats("floor_runner_start", runnerStart);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: skeldrin-bench-env serve [--slots N] [--events N] [--status-file PATH]\n"
               "                                [--daemon PATH]\n"
               "       skeldrin-bench-env turnaround [--cycles N] [--job-ms N] [--daemon PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2)
    flags[argv[i]] = argv[i + 1];
  if (argc % 2 != 0) return usage();
  if (auto it = flags.find("--daemon"); it != flags.end()) daemonProgram = it->second;
  auto num = [&](const std::string& k, int def) {
    auto it = flags.find(k);
    return it == flags.end() ? def : std::atoi(it->second.c_str());
  };

  // Runners the daemon leaves behind are handed to us and collected; the stop signals are taken
  // with sigwait.
  skeldrin::testsupport::process::BecomeSubreaper();
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  if (mode == "serve") {
    return serveMode(num("--slots", 32), static_cast<size_t>(num("--events", 200)),
                     flags.count("--status-file") ? flags["--status-file"] : "");
  }
  if (mode == "turnaround") return turnaroundMode(num("--cycles", 60), num("--job-ms", 3000));
  return usage();
}
