#pragma once

// Shared pieces of the base package's tests of child processes and folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/random.h"

namespace skeldrin::base::testutil {

// A folder as someone left it: its entries (a trailing "/" makes a folder) and its mode.
inline std::filesystem::path Premade(const std::filesystem::path& path, mode_t mode,
                                     const std::vector<std::string>& entries = {}) {
  std::filesystem::create_directories(path);
  for (const auto& e : entries) {
    if (e.ends_with('/')) {
      std::filesystem::create_directory(path / e.substr(0, e.size() - 1));
    } else {
      std::ofstream(path / e) << "x";
    }
  }
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// The users and groups of a world of the test's own (EnterPrivateWorld): ann serves, bob and carl
// are other users. ann's own group and annonly hold nobody else, nor does rootish besides root;
// bob's, team, shared (carl's own group) and staff (ann's, but bob's under another name) do, as
// does kUnnamedGroup, which has no entry.
struct World {
  static constexpr uid_t kAnn = 4242, kBob = 4343, kCarl = 4444;
  static constexpr gid_t kAnnGroup = 4242, kBobGroup = 4343, kTeam = 4400, kAnnOnly = 4401,
                         kShared = 4403, kRootish = 4404, kStaff = 2000, kUnnamedGroup = 4999;
  static constexpr const char* kPasswd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "ann:x:4242:4242::/tmp:/bin/sh\n"
      "bob:x:4343:4343::/tmp:/bin/sh\n"
      "carl:x:4444:4403::/tmp:/bin/sh\n";
  static constexpr const char* kGroup =
      "root:x:0:\n"
      "ann:x:4242:\n"
      "bob:x:4343:\n"
      "team:x:4400:ann,bob\n"
      "annonly:x:4401:ann\n"
      "shared:x:4403:ann\n"
      "rootish:x:4404:root,ann\n"
      "staff:x:2000:ann\n"
      "staff-alias:x:2000:bob\n";
  // Whether a user besides ann and root is in the group.
  static bool HoldsOthers(gid_t gid) {
    return gid == kBobGroup || gid == kTeam || gid == kShared || gid == kStaff ||
           gid == kUnnamedGroup;
  }
};

// Moves this process (root only) into a mount namespace of its own, with a tmpfs over /tmp and
// World's users and groups in /etc/passwd and /etc/group; with nsswitch, that text in
// /etc/nsswitch.conf. Each file of carried (from, to) is bound at `to` in World's /tmp, wherever
// `from` lies (a build below /tmp too). Nothing done there reaches the system.
inline void EnterPrivateWorld(
    const char* nsswitch = nullptr,
    const std::vector<std::pair<std::string, std::string>>& carried = {}) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << ErrnoText(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << ErrnoText(errno);
  // Opened in this namespace before its /tmp is covered: a bind takes only a mount of its own.
  std::vector<int> held;
  for (const auto& [from, to] : carried) {
    held.push_back(::open(from.c_str(), O_PATH | O_CLOEXEC));
    EXPECT_GE(held.back(), 0) << from << ": " << ErrnoText(errno);
  }
  ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=1777"), 0)
      << ErrnoText(errno);
  for (size_t i = 0; i < carried.size(); ++i) {
    const std::string& to = carried[i].second;
    std::ofstream(to).close();
    EXPECT_EQ(::chmod(to.c_str(), 0755), 0);
    const std::string from = "/proc/self/fd/" + std::to_string(held[i]);
    EXPECT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0)
        << to << ": " << ErrnoText(errno);
    ::close(held[i]);
  }
  std::vector<std::pair<const char*, const char*>> files = {{"passwd", World::kPasswd},
                                                            {"group", World::kGroup}};
  if (nsswitch != nullptr) files.emplace_back("nsswitch.conf", nsswitch);
  for (const auto& [file, text] : files) {
    const std::string fake = std::string("/tmp/.world-") + file;
    std::ofstream(fake) << text;
    const std::string real = std::string("/etc/") + file;
    ASSERT_EQ(::mount(fake.c_str(), real.c_str(), nullptr, MS_BIND, nullptr), 0)
        << real << ": " << ErrnoText(errno);
  }
}

// An entry a folder of MakeOwned holds: a trailing "/" makes a folder.
struct OwnedEntry {
  std::string name;
  uid_t uid;  // its group is the gid of the same number
  mode_t mode;
};

// A folder at path with owner, group and mode, holding entries.
inline void MakeOwned(const std::filesystem::path& path, uid_t uid, gid_t gid, mode_t mode,
                      const std::vector<OwnedEntry>& entries = {}) {
  std::filesystem::create_directory(path);
  for (const auto& e : entries) {
    const bool dir = e.name.ends_with('/');
    const auto at = path / (dir ? e.name.substr(0, e.name.size() - 1) : e.name);
    if (dir) {
      std::filesystem::create_directory(at);
    } else {
      std::ofstream(at) << "theirs";
    }
    ASSERT_EQ(::chown(at.c_str(), e.uid, e.uid), 0);
    ASSERT_EQ(::chmod(at.c_str(), e.mode), 0);
  }
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Owner, group, mode and, of a file, contents of each path, one line each; "missing" for one
// that is not there.
inline std::string StateOf(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      out += p.string() + " missing\n";
      continue;
    }
    out += p.string() + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
           std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) out += " " + ReadFile(p, FileBytes(64 << 20)).value_or("?");
    out += "\n";
  }
  return out;
}

// The state letter of a process in /proc ('Z' for one that exited and is not collected); 0 once
// it is gone.
inline char StateOf(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat", FileBytes(64 << 20));
  if (!stat) return 0;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return 0;
  return (*stat)[close + 2];
}

// Whether pid names a process that has not exited (a zombie counts as exited).
inline bool Alive(pid_t pid) {
  char state = StateOf(pid);
  return state != 0 && state != 'Z';
}

inline bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A test with a temporary folder for its scripts and the files they write.
class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("skeldrin-exec-" + RandomHex(6).value());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
  std::string PathOf(const std::string& name) { return (dir_ / name).string(); }

  // The pid a script wrote to the file, once it has.
  pid_t PidIn(const std::string& name) {
    std::string text;
    EXPECT_TRUE(Eventually([&] {
      auto t = ReadFile(dir_ / name, FileBytes(64 << 20));
      if (!t || t->empty() || t->back() != '\n') return false;
      text = *t;
      return true;
    }));
    return text.empty() ? 0 : std::stoi(text);
  }

  std::filesystem::path dir_;
};

}  // namespace skeldrin::base::testutil
