/*
 * Gives the runner tests their file, process, GitHub and clock helpers. The file helpers turn
 * failures into plain values a test can compare. The process helpers fork, poll and collect
 * children, and the environment's teardown ends by collecting whatever the tests left, so it waits
 * on any child of the process, not just those started here. The fake GitHub and clock each keep
 * their state behind one mutex, so a test can script them while other threads call in.
 */
#include "internal/runner/testutil.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "internal/base/exec.h"
#include "internal/base/proc.h"

namespace skeldrin::runner::testutil {

std::string readText(const std::filesystem::path& p) {
  auto r = base::ReadFile(p, base::FileBytes(64 << 20));
  // An unreadable file gives a marker text, so it differs from an empty one and a comparison shows
  // it as a mismatch.
  return r ? *r : std::string("<unreadable>");
}

void writeText(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::vector<std::string> listNames(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    out.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  // lstat reports a symlink itself, not its target. A result of 0 means either a failed lookup or
  // a file with no permission bits.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

FdLimit::FdLimit(rlim_t soft) {
  ::getrlimit(RLIMIT_NOFILE, &old_);
  struct rlimit lower = old_;
  // Only the soft limit moves, and never upward: with 1024 in force, 64 gives 64 and 4096 stays
  // 1024. The hard limit is kept, so the destructor can raise the soft one back without privilege.
  lower.rlim_cur = std::min(soft, old_.rlim_cur);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
}

FdLimit::~FdLimit() {
  ::setrlimit(RLIMIT_NOFILE, &old_);
}

base::UniqueFd makeDeepTree(const std::filesystem::path& dir, int depth, const std::string& name) {
  std::filesystem::create_directories(dir);
  base::UniqueFd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && cur; ++i) {
    EXPECT_EQ(::mkdirat(cur.Get(), name.c_str(), 0755), 0);
    // Opening relative to the parent's descriptor keeps each path one name long, so the tree can
    // go deeper than PATH_MAX allows. A failed open leaves cur empty and ends the loop.
    cur = base::UniqueFd(::openat(cur.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  EXPECT_TRUE(cur) << "open level " << depth << " below " << dir;
  return cur;
}

bool killWhenReady(const std::function<void(const std::function<void()>& ready)>& body,
                   int* status) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(pipe[0]);
    body([fd = pipe[1]] { (void)!::write(fd, "r", 1); });
    ::_exit(100);
  }
  ::close(pipe[1]);
  char c = 0;
  // Blocks until the child writes its byte (1) or ends without it (0, end of file). The latter
  // needs the parent's own write end closed first, or this read would never return.
  const ssize_t n = ::read(pipe[0], &c, 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, status, 0);
  ::close(pipe[0]);
  return n == 1;
}

bool processEnded(int pid) {
  return testsupport::process::Ended(pid);
}

bool waitEnded(int pid, std::chrono::milliseconds limit) {
  return testsupport::process::Eventually([pid] { return processEnded(pid); }, limit);
}

std::vector<int> childrenOfThisProcess() {
  std::vector<int> out;
  auto all = base::proc::List();
  if (!all) return out;
  for (const base::proc::Process& p : *all) {
    auto st = p.ReadStat();
    if (st && st->ppid == ::getpid()) out.push_back(p.PID());
  }
  return out;
}

void reapChildren(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    // One child was collected; ask again at once, as more may have ended. Only a result of 0,
    // children still running, reaches the deadline check.
    if (r > 0) continue;
    if (r < 0) return;  // no children left
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int pid : childrenOfThisProcess()) {
    ADD_FAILURE() << "child process " << pid << " was left running";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

void ProcessEnvironment::SetUp() {
  testsupport::process::BecomeSubreaper();
  ::signal(SIGPIPE, SIG_IGN);
  home_.emplace("skeldrin-runner-home");
}

void ProcessEnvironment::TearDown() {
  // Children are gone before their HOME is removed, so none can still be writing there.
  reapChildren();
  home_.reset();
}

void FakeGitHub::Answer(fleet::Download dl) {
  std::lock_guard lock(mu_);
  answer_ = std::move(dl);
  // A stored failure outranks the answer, so it has to be cleared for the new download to be
  // served.
  failure_ = {};
}

void FakeGitHub::Fail(base::Error err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

std::vector<FakeGitHub::Call> FakeGitHub::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

base::Result<fleet::Download> FakeGitHub::RunnerDownload(const base::Context&,
                                                         const fleet::Target& target,
                                                         const std::string& os,
                                                         const std::string& arch) {
  std::lock_guard lock(mu_);
  // Recorded before the outcome is chosen, so failed lookups count as calls too.
  calls_.push_back({target.String(), os, arch});
  if (failure_) return base::Fail(failure_);
  return answer_;
}

base::Status FakeGitHub::DeleteRunner(const base::Context&, const fleet::Target&, int64_t) {
  return base::Fail(base::Error("not used"));
}

base::Result<fleet::JITConfig> FakeGitHub::GenerateJITConfig(const base::Context&,
                                                             const fleet::Target&,
                                                             const fleet::JITRequest&) {
  return base::Fail(base::Error("not used"));
}

base::Result<fleet::ActiveRuns> FakeGitHub::ListActiveRuns(const base::Context&, const std::string&,
                                                           const std::string&) {
  return base::Fail(base::Error("not used"));
}

base::Result<fleet::RunnerList> FakeGitHub::ListRunners(const base::Context&,
                                                        const fleet::Target&) {
  return base::Fail(base::Error("not used"));
}

base::Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(base::Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace skeldrin::runner::testutil
