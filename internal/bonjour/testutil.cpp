/*
 * Gives the bonjour tests scripts, file reading, polling and a log of events shared between
 * threads. One mutex guards the log, and Of, Dump and WaitFor read it through the copy that All
 * returns, so none of them holds the lock while working or waiting.
 */
#include "internal/bonjour/testutil.h"

namespace skeldrin::bonjour::testing {

fs::path writeScript(const fs::path& path, const std::string& body) {
  EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, {.mode = 0755}));
  return path;
}

// A file that cannot be read gives empty text, so polling may start before it exists.
std::string readText(const fs::path& path) {
  return base::ReadFile(path, base::FileBytes(64 << 20)).value_or("");
}

std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return testsupport::process::Eventually(cond, limit);
}

bool alive(pid_t pid) {
  return !testsupport::process::Ended(pid);
}

void Events::Add(fleet::EventKind kind, const std::string& message) {
  std::lock_guard lock(mu_);
  events_.emplace_back(kind, message);
}

void Events::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::vector<std::pair<fleet::EventKind, std::string>> Events::All() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> Events::Of(fleet::EventKind kind) const {
  std::vector<std::string> out;
  for (const auto& [k, m] : All()) {
    if (k == kind) out.push_back(m);
  }
  return out;
}

std::string Events::Dump() const {
  std::string out;
  for (const auto& [k, m] : All())
    out += std::string(fleet::ToString(k)) + ": " + m + "\n";
  return out;
}

// Takes a fresh copy on each poll, so events added meanwhile are seen; the message must match in
// full.
bool Events::WaitFor(fleet::EventKind kind, const std::string& message) const {
  return eventually([&] {
    for (const auto& m : Of(kind)) {
      if (m == message) return true;
    }
    return false;
  });
}

}  // namespace skeldrin::bonjour::testing
