#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/dir.h"
#include "internal/base/exec.h"
#include "internal/base/file.h"
#include "internal/runner/detail.h"
#include "internal/runner/launcher.h"
#include "internal/runner/workspace.h"

namespace skeldrin::runner {

using base::Error;
using base::Errorf;
using base::Fail;
using detail::joinPath;

namespace {

const RE2& slotNameRE() {
  static const RE2 re("^[A-Za-z0-9_-]+$");
  return re;
}
// Compiled when the program starts, not at the first slot.
[[maybe_unused]] const RE2& slotNameREAtStart = slotNameRE();

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// The text split at runs of blanks.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i]))
      ++i;
    size_t j = i;
    while (j < line.size() && !isBlank(line[j]))
      ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A decimal integer with an optional sign, nothing else.
std::optional<long long> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace detail {

base::Status validateSlotName(std::string_view slot) {
  if (!RE2::FullMatch(slot, slotNameRE())) {
    return Fail(Errorf("invalid slot name {}: want [A-Za-z0-9_-]+", base::Quote(slot)));
  }
  return {};
}

// A record holds a process group's number and a newline.
constexpr base::FileBytes kRecordBytes(4096);

std::string pgidPath(std::string_view slotDir) {
  return cleanPath(slotDir) + ".pgid";
}

base::Status writePGIDFile(std::string_view slotDir, int pgid) {
  // The group dies with the machine, so the record need not outlast it either.
  if (auto ok =
          base::WriteFileAtomic(pgidPath(slotDir), fmt::format("{}\n", pgid), {.durable = false});
      !ok) {
    return Fail(Errorf("record runner process group: {}", ok.error()));
  }
  return {};
}

std::string outputPath(std::string_view slotDir) {
  return cleanPath(slotDir) + ".out";
}

void removeOutputFile(std::string_view slotDir) {
  // Only a runner's lines: one left behind is written over by the slot's next runner.
  (void)::remove(outputPath(slotDir).c_str());
}

base::Status removePGIDFile(std::string_view slotDir) {
  const std::string path = pgidPath(slotDir);
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(
        Errorf("remove runner process group file: {}", base::PathError("remove", path, errno)));
  }
  return {};
}

void waitGroupGone(int pgid, base::Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(-pgid, 0) != 0 && (errno == ESRCH || errno == EPERM)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace detail

std::string Workspace::slotsDir() const {
  return joinPath({dataDir.string(), "slots"});
}

base::Result<std::string> Workspace::PrepareSlot(const std::string& distDir,
                                                 const std::string& slot) {
  if (auto ok = detail::validateSlotName(slot); !ok) return Fail(ok.error());
  struct stat st {};
  if (::stat(distDir.c_str(), &st) != 0) {
    return Fail(Errorf("stat dist dir: {}", base::PathError("stat", distDir, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("dist {} is not a directory", distDir));
  const std::string slotDir = joinPath({slotsDir(), slot});
  // The old copy goes aside in one rename and is removed behind the slot's back.
  auto aside = setAside(slotDir);
  if (!aside) return Fail(Errorf("wipe slot {}: {}", slot, aside.error()));
  if (!aside->empty()) queueRemoval(std::move(*aside));
  if (auto ok = base::MkdirPrivate(slotsDir()); !ok) {
    return Fail(Errorf("create slots dir: {}", ok.error()));
  }
  {
    // Recorded before the copy so that a prune can no longer take the distribution away.
    std::lock_guard lock(useMu);
    inUse[slot] = detail::cleanPath(distDir);
  }
  if (takeSpare(distDir, slot, slotDir)) return slotDir;
  // Made beside "slots" and renamed in once whole, so a copy that fails or is cut short never
  // looks like a slot.
  const std::string copying = joinPath({dataDir.string(), kCopyingDir});
  const std::string copy = joinPath({copying, slot});
  auto stale = setAside(copy);
  if (stale && !stale->empty()) queueRemoval(std::move(*stale));
  base::Status copied = stale ? base::MkdirPrivate(copying) : base::Status(Fail(stale.error()));
  if (copied) copied = copySlot(distDir, copy);
  if (copied && ::rename(copy.c_str(), slotDir.c_str()) != 0) {
    copied = Fail(base::PathError("rename", copy, errno));
  }
  if (!copied) {
    if (auto partial = setAside(copy); partial && !partial->empty()) {
      queueRemoval(std::move(*partial));
    }
    return Fail(Errorf("copy dist into slot {}: {}", slot, copied.error()));
  }
  return slotDir;
}

base::Status Workspace::CleanSlot(const std::string& slot) {
  if (auto ok = detail::validateSlotName(slot); !ok) return ok;
  {
    std::lock_guard lock(useMu);
    inUse.erase(slot);
  }
  DropSpare(slot);
  // Aside in one rename, so that no half slot is left, and removed on the removal thread: a stop
  // waits for that only as long as removalsAtStop, however slow the disk.
  auto aside = setAside(joinPath({slotsDir(), slot}));
  if (!aside) return Fail(Errorf("clean slot {}: {}", slot, aside.error()));
  if (!aside->empty()) queueRemoval(std::move(*aside));
  return {};
}

std::string Workspace::spareDir(const std::string& slot) const {
  return joinPath({dataDir.string(), kSpareDir, slot});
}

base::Status Workspace::PrepareSpare(const std::string& distDir, const std::string& slot) {
  if (auto ok = detail::validateSlotName(slot); !ok) return ok;
  const std::string dist = detail::cleanPath(distDir);
  {
    std::lock_guard lock(spareMu);
    spare& sp = spares[slot];
    if (sp.making || (sp.ready && !sp.drop && sp.dist == dist)) return {};
    sp = spare{.dist = dist, .making = true};
  }
  // Made beside "slots" under a name no slot has, then renamed in once whole: what a crash or a
  // failure leaves half made is never taken for a spare.
  const std::string copying = joinPath({dataDir.string(), kCopyingDir});
  const std::string copy = joinPath({copying, slot + ".spare"});
  const std::string to = spareDir(slot);
  base::Status made;
  for (const std::string& stale : {copy, to}) {
    auto aside = setAside(stale);
    if (!aside) {
      made = Fail(aside.error());
      break;
    }
    if (!aside->empty()) queueRemoval(std::move(*aside));
  }
  if (made) made = base::MkdirPrivate(copying);
  if (made) made = base::MkdirPrivate(joinPath({dataDir.string(), kSpareDir}));
  if (made) made = copySlot(dist, copy);
  if (made && ::rename(copy.c_str(), to.c_str()) != 0) {
    made = Fail(base::PathError("rename", copy, errno));
  }
  bool keep = false;
  {
    std::lock_guard lock(spareMu);
    spare& sp = spares[slot];
    keep = made && !sp.drop;
    if (keep) {
      sp.making = false;
      sp.ready = true;
    } else {
      spares.erase(slot);
    }
  }
  spareDone.notify_all();
  if (!keep) {
    for (const std::string& left : {copy, to}) {
      if (auto aside = setAside(left); aside && !aside->empty()) queueRemoval(std::move(*aside));
    }
  }
  if (!made) return Fail(Errorf("copy dist into the spare of slot {}: {}", slot, made.error()));
  return {};
}

void Workspace::DropSpare(const std::string& slot) {
  if (auto ok = detail::validateSlotName(slot); !ok) return;
  {
    std::lock_guard lock(spareMu);
    auto it = spares.find(slot);
    if (it == spares.end()) return;
    if (it->second.making) {
      // Its maker sets it aside as it ends.
      it->second.drop = true;
      return;
    }
    spares.erase(it);
  }
  if (auto aside = setAside(spareDir(slot)); aside && !aside->empty()) {
    queueRemoval(std::move(*aside));
  }
}

bool Workspace::takeSpare(const std::string& distDir, const std::string& slot,
                          const std::string& slotDir) {
  bool use = false;
  {
    std::unique_lock lock(spareMu);
    if (!spares.contains(slot)) return false;
    // One being made is most of a copy already done.
    spareDone.wait(lock, [&] {
      auto it = spares.find(slot);
      return it == spares.end() || !it->second.making;
    });
    auto it = spares.find(slot);
    if (it == spares.end()) return false;
    use = it->second.ready && !it->second.drop && it->second.dist == detail::cleanPath(distDir);
    spares.erase(it);
  }
  const std::string from = spareDir(slot);
  if (use && ::rename(from.c_str(), slotDir.c_str()) == 0) return true;
  if (auto aside = setAside(from); aside && !aside->empty()) queueRemoval(std::move(*aside));
  return false;
}

fleet::Reaped Workspace::ReapOrphans() {
  return ReapIdleOrphans({});
}

fleet::Reaped Workspace::ReapIdleOrphans(const std::function<bool(const std::string& slot)>& busy) {
  // Folders an earlier version made open to everyone become the user's alone before any runner
  // starts; each is tightened again whenever it is made.
  std::vector<Error> tightenErrs;
  for (std::string_view name : kDataDirEntries) {
    const std::string dir = joinPath({dataDir.string(), name});
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;
    if (auto ok = base::MkdirPrivate(dir); !ok) tightenErrs.push_back(ok.error());
  }
  sweepAside();
  fleet::Reaped out;
  const std::string slots = slotsDir();
  std::vector<Error> errs = std::move(tightenErrs);
  auto entries = detail::readDir(slots);
  if (!entries) {
    if (!base::Is(entries.error(), base::ErrNotExist)) {
      errs.push_back(Errorf("find pgid files: {}", entries.error()));
    }
    out.Err = base::Join(std::move(errs));
    return out;
  }
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".pgid")) continue;
    const std::string slot = e.name.substr(0, e.name.size() - 5);
    const std::string record = joinPath({slots, e.name});
    auto one = reapOne(record, slot, busy);
    if (!one.note.empty()) out.Notes.push_back(std::move(one.note));
    if (one.err) {
      // Kept for the next start.
      errs.push_back(Errorf("slot {}: {}", slot, one.err));
      continue;
    }
    if (one.kept) {
      out.Kept.push_back(slot);
      continue;
    }
    if (::remove(record.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(base::PathError("remove", record, errno));
    }
    detail::removeOutputFile(joinPath({slots, slot}));
  }
  out.Err = base::Join(std::move(errs));
  return out;
}

bool Workspace::OrphanRunning(const std::string& slot) {
  auto live = liveOrphan(slot);
  // A group that cannot be examined is taken to run on: it is looked at again.
  return !live || live->has_value();
}

std::string Workspace::OrphanOutput(const std::string& slot) {
  if (!detail::validateSlotName(slot)) return "";
  const std::string path = detail::outputPath(joinPath({slotsDir(), slot}));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return path;
}

bool Workspace::OrphanWorking(const std::string& slot) {
  auto live = liveOrphan(slot);
  if (!live || !live->has_value()) return false;
  bool worker = false;
  auto members = groupMembers((*live)->first, joinPath({slotsDir(), slot}), &worker);
  return members && worker;
}

fleet::Reaped Workspace::ReapOrphan(const std::string& slot) {
  fleet::Reaped out;
  const std::string record = joinPath({slotsDir(), slot + ".pgid"});
  auto one = reapOne(record, slot, {});
  detail::removeOutputFile(joinPath({slotsDir(), slot}));
  if (!one.note.empty()) out.Notes.push_back(std::move(one.note));
  if (one.err) {
    out.Err = Errorf("slot {}: {}", slot, one.err);
  } else if (::remove(record.c_str()) != 0 && errno != ENOENT) {
    out.Err = base::PathError("remove", record, errno);
  }
  return out;
}

base::Result<std::optional<std::pair<int, int>>> Workspace::liveOrphan(const std::string& slot) {
  if (auto ok = detail::validateSlotName(slot); !ok) return Fail(ok.error());
  const std::string record = joinPath({slotsDir(), slot + ".pgid"});
  auto text = base::ReadFile(record, detail::kRecordBytes);
  if (!text) {
    // A record too large to be one is as corrupt as one that holds no number.
    if (base::Is(text.error(), base::ErrNotExist) || base::Is(text.error(), base::ErrTooLarge)) {
      return std::nullopt;
    }
    return Fail(text.error());  // it names the file
  }
  auto pgid = parseInt(fleet::TrimSpace(*text));
  // Groups 0 and 1 would mean everything of ours, or everything.
  if (!pgid || *pgid < 2 || *pgid > INT_MAX) return std::nullopt;
  const int group = static_cast<int>(*pgid);
  auto members = groupMembers(group, joinPath({slotsDir(), slot}));
  if (!members) return Fail(members.error());
  auto [count, ours] = *members;
  if (count == 0 || !ours) return std::nullopt;
  return std::pair{group, count};
}

Workspace::reapedOne Workspace::reapOne(const std::filesystem::path& record,
                                        const std::string& slot,
                                        const std::function<bool(const std::string& slot)>& busy) {
  if (auto ok = detail::validateSlotName(slot); !ok) return {"", ok.error()};
  auto text = base::ReadFile(record, detail::kRecordBytes);
  if (!text && base::Is(text.error(), base::ErrTooLarge)) {
    return {fmt::format("slot {}: ignoring corrupt pgid file: {}", slot, text.error()), {}};
  }
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return {};
    return {"", text.error()};  // it names the file
  }
  const std::string_view trimmed = fleet::TrimSpace(*text);
  auto pgid = parseInt(trimmed);
  // Groups 0 and 1 would mean everything of ours, or everything.
  if (!pgid || *pgid < 2 || *pgid > INT_MAX) {
    return {fmt::format("slot {}: ignoring corrupt pgid file {}", slot, base::QuoteCut(trimmed)),
            {}};
  }
  const int group = static_cast<int>(*pgid);
  auto members = groupMembers(group, joinPath({slotsDir(), slot}));
  if (!members) return {"", members.error()};
  auto [count, ours] = *members;
  if (count == 0) return {};
  if (!ours) {
    return {fmt::format("slot {}: process group {} is no longer a runner from this slot (pgid "
                        "reused); left alone",
                        slot, group),
            {}};
  }
  if (busy && busy(slot)) return {"", {}, true};
  if (auto ok = base::SignalGroup(group, SIGKILL); !ok) return {"", ok.error()};
  detail::waitGroupGone(group, std::chrono::seconds(2));
  return {fmt::format("slot {}: killed orphaned runner process group {} ({} processes) left by a "
                      "previous daemon",
                      slot, group, count),
          {}};
}

base::Result<std::pair<int, bool>> Workspace::groupMembers(int pgid, const std::string& slotDir,
                                                           bool* worker) {
  auto listing = ps();
  if (!listing) return Fail(listing.error());

  std::vector<std::string> markers{slotDir + "/"};
  const std::string parent = joinPath({slotDir, ".."});
  if (char* resolved = ::realpath(parent.c_str(), nullptr); resolved != nullptr) {
    const std::string name = slotDir.substr(slotDir.rfind('/') + 1);
    markers.push_back(joinPath({resolved, name}) + "/");
    std::free(resolved);
  }

  int count = 0;
  bool ours = false;
  std::string_view rest = *listing;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > 1048576) return Fail(Errorf("parse ps output: {}", Error("line too long")));
    auto f = fields(line);
    if (f.size() < 3) continue;
    auto group = parseInt(f[1]);
    if (!group || *group != pgid) continue;
    ++count;
    std::string command(f[2]);
    for (size_t i = 3; i < f.size(); ++i)
      command.append(" ").append(f[i]);
    for (const auto& m : markers) {
      if (command.find(m) != std::string::npos) ours = true;
    }
    // The runner starts one for each job it runs.
    if (worker != nullptr && command.find(kJobWorker) != std::string::npos) *worker = true;
  }
  return std::pair{count, ours};
}

}  // namespace skeldrin::runner
