#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/fleet/interfaces.h"
#include "internal/httpclient/httpclient.h"

namespace skeldrin::runner {

// Lifetime of a looked-up download.
inline constexpr base::Duration downloadCacheTTL = std::chrono::hours(6);
// Lifetime of a fallback entry: no new lookup for that target before it ends.
inline constexpr base::Duration fallbackRetry = std::chrono::minutes(5);
// A distribution handed out less than this long ago is never pruned.
inline constexpr base::Duration distGracePeriod = std::chrono::minutes(10);

// The marker written into a distribution folder once it is complete.
inline constexpr const char* kCompleteMarker = ".skeldrin-complete";

// Folders under the data folder, beside "slots" on the same file system: old slot copies set aside
// for removal, and slot copies being made (renamed into "slots" once whole). Whatever a crash left
// in either is removed from the next start on.
inline constexpr const char* kRemovingDir = ".slots-removing";
inline constexpr const char* kCopyingDir = ".slots-copying";
// Every entry the workspace makes directly in the data folder.
inline constexpr std::string_view kDataDirEntries[] = {"downloads", "dist", "slots", kRemovingDir,
                                                       kCopyingDir};

// Bounds on a runner archive, from outside until its checksum is checked and after. A real one
// is about 100 MB packed and 200 MB in a few thousand entries unpacked, at about 2:1.
struct ArchiveLimits {
  uint64_t downloadBytes = uint64_t{1} << 30;  // 1 GiB
  uint64_t unpackedBytes = uint64_t{2} << 30;  // 2 GiB of files
  uint64_t entries = 50'000;
  uint64_t ratio = 50;  // unpacked bytes per byte of the archive
};

// How archive downloads are made.
struct HTTPClient {
  // Limit for a whole request, redirects and body included; zero means none.
  base::Duration timeout{0};
};

// The daemon's on-disk runner workspace under dataDir: "downloads" (verified archives), "dist"
// (one extracted distribution per version) and "slots" (one working copy per slot, and the
// process group record of the runner that runs there).
class Workspace : public fleet::Workspace {
 public:
  struct cachedDownload {
    fleet::Download dl;
    std::string fallback;  // folder used in place of a lookup; empty in a normal entry
    base::Time expires;
  };

  // Downloads made with the platform's default client when absent.
  std::optional<HTTPClient> HTTP;
  // An archive past one of these is refused; the distribution in place stays.
  ArchiveLimits limits;

  // Replaceable before first use (tests): the build's architecture, the clock, and the process
  // listing that orphan reaping reads ("pid pgid command" lines).
  std::string goarch;
  std::function<base::Time()> now;
  std::function<base::Result<std::string>()> ps;
  // Removes a folder set aside, on the workspace's removal thread, giving up once stop is
  // requested.
  std::function<base::Status(const std::filesystem::path&, std::stop_token)> removeAside;
  // Makes a slot's copy of a distribution at dst, which must not exist; replaceable before first
  // use (tests).
  std::function<base::Status(const std::filesystem::path& src, const std::filesystem::path& dst)>
      copySlot;
  // How long the workspace, as it goes, lets queued removals go on; what is left then stays
  // aside for the next start, so a stop stays within the service manager's patience.
  base::Duration removalsAtStop = std::chrono::seconds(5);

  Workspace(std::filesystem::path dataDir, std::shared_ptr<fleet::GitHub> gh);
  ~Workspace() override;

  base::Status CleanSlot(const std::string& slot) override;
  base::Result<fleet::Dist> EnsureDist(const base::Context& ctx,
                                       const fleet::Target& target) override;
  base::Result<std::string> PrepareSlot(const std::string& distDir,
                                        const std::string& slot) override;
  fleet::Reaped ReapOrphans() override;
  uint64_t FreeingBytes() override;
  std::string RunnerStarted(const std::string& distDir) override;

  const std::filesystem::path& DataDir() const { return dataDir; }

 private:
  // installLocked, unless the offer fails (its name, address or checksum, a bound, or anything
  // while it is unpacked or a first slot is made from it) where the newest complete distribution
  // makes a slot: that offer is refused for good (a refusal remembered is not fetched again, in
  // memory only: a restart fetches it once more), and the newest complete distribution serves
  // the target (key) in its place until GitHub offers another. A failure the installed
  // distribution meets too is this machine's, and one with nothing installed may be: both are
  // returned, and the offer is tried again at the next call.
  base::Result<fleet::Dist> installOrKeep(const base::Context& ctx, const std::string& key,
                                          const fleet::Download& dl);
  base::Result<fleet::Dist> installLocked(const base::Context& ctx, const fleet::Download& dl);
  base::Status extractLocked(const base::Context& ctx, const fleet::Download& dl,
                             const std::string& name, const std::string& distDir);
  // Makes a slot's copy of the distribution in dir and removes it again.
  base::Status trySlot(const std::string& dir);
  base::Result<std::string> newestCompleteDist();
  base::Result<std::string> fetch(const base::Context& ctx, const fleet::Download& dl);
  base::Status pruneLocked(const std::string& current, const std::string& keepArchive);
  fleet::Dist handOut(const std::string& dir, std::string warning);

  // (note, error); the note is empty when there is nothing to say.
  std::pair<std::string, base::Error> reapOne(const std::filesystem::path& record,
                                              const std::string& slot);
  base::Result<std::pair<int, bool>> groupMembers(int pgid, const std::string& slotDir);

  std::string slotsDir() const;

  // Moves the path into the removal folder in one rename; the new path, or "" when there was
  // nothing to move.
  base::Result<std::string> setAside(const std::string& path);
  void queueRemoval(std::string path);
  void removeLoop(std::stop_token stop);
  // Queues the removal of whatever an earlier run left aside.
  void sweepAside();

  std::filesystem::path dataDir;
  std::shared_ptr<fleet::GitHub> gh;
  httpclient::Client httpClient;  // keeps its connections for the next download

  // Held for a whole EnsureDist; guards cache, lastDist, refused, "downloads", "dist".
  std::mutex mu;
  std::map<std::string, cachedDownload> cache;
  std::map<std::string, base::Time> lastDist;
  std::map<std::string, base::Error> refused;  // refused archives, by what GitHub offered

  std::mutex useMu;  // guards inUse; taken after mu, never before it
  std::map<std::string, std::string> inUse;

  std::mutex removeMu;  // guards removals, stuck and remover; taken alone
  std::condition_variable_any removeCv;
  std::deque<std::string> removals;
  std::set<std::string> stuck;  // set aside, but their removal failed: left for the next start
  bool removalBusy = false;     // the remover is at work on one it took from removals
  std::jthread remover;         // last: joined before the members it uses go
};

// The workspace the daemon runs with: a 10-minute download limit, the build's architecture, the
// system clock and the /proc process listing.
std::shared_ptr<Workspace> NewWorkspace(std::filesystem::path dataDir,
                                        std::shared_ptr<fleet::GitHub> gh);

}  // namespace skeldrin::runner
