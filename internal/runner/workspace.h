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
// A new distribution whose first runner has not come up this long after it was handed out has
// failed its trial.
inline constexpr base::Duration comeUpWithin = std::chrono::minutes(10);
// A new distribution that came up is taken back when this many of its runners in a row fail
// before any job, until this many jobs have run from it.
inline constexpr int probationFailures = 2;
inline constexpr int probationJobs = 3;
// How long an offer stays refused once it failed: its archive, or its first runner.
inline constexpr base::Duration refusedRetry = std::chrono::hours(6);
// The first and the longest wait before an offer that could not be fetched is tried again.
inline constexpr base::Duration fetchRetryFirst = std::chrono::minutes(1);
inline constexpr base::Duration fetchRetryMax = std::chrono::hours(1);

// The marker written into a distribution folder once it is complete, and the one written once a
// runner from it has come up.
inline constexpr const char* kCompleteMarker = ".skeldrin-complete";
inline constexpr const char* kProvenMarker = ".skeldrin-proven";

// Folders under the data folder, beside "slots" on the same file system: old slot copies set aside
// for removal, and slot copies being made (renamed into "slots" once whole). Whatever a crash left
// in either is removed from the next start on.
inline constexpr const char* kRemovingDir = ".slots-removing";
inline constexpr const char* kCopyingDir = ".slots-copying";
// Each slot's next copy, made while its runner works; one a crash left is removed at the next
// start, as what it was copied from is not known then.
inline constexpr const char* kSpareDir = ".slots-spare";
// Every entry the workspace makes directly in the data folder.
inline constexpr std::string_view kDataDirEntries[] = {"downloads",  "dist",      "slots",
                                                       kRemovingDir, kCopyingDir, kSpareDir};

// Bounds on a runner archive, from outside until its checksum is checked and after. A real one
// is about 100 MB packed and 200 MB in a few thousand entries unpacked, at about 2:1.
struct ArchiveLimits {
  uint64_t downloadBytes = uint64_t{1} << 30;  // 1 GiB
  uint64_t unpackedBytes = uint64_t{2} << 30;  // 2 GiB inflated, and of files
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
  // Hears what a new distribution's install in the background has to say, as it ends; without
  // it, that is said with the next hand-out. Set before first use.
  std::function<void(const std::string&)> onWarning;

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
  fleet::Reaped ReapIdleOrphans(const std::function<bool(const std::string& slot)>& busy) override;
  bool OrphanRunning(const std::string& slot) override;
  std::string OrphanOutput(const std::string& slot) override;
  bool OrphanWorking(const std::string& slot) override;
  fleet::Reaped ReapOrphan(const std::string& slot) override;
  uint64_t FreeingBytes() override;
  std::string RunnerCameUp(const std::string& distDir) override;
  std::string RunnerFailed(const std::string& distDir, const std::string& why) override;
  void DistUnused(const std::string& distDir) override;
  void RunnerRanJob(const std::string& distDir) override;
  base::Status PrepareSpare(const std::string& distDir, const std::string& slot) override;
  void DropSpare(const std::string& slot) override;
  uint64_t CopyBytes(const std::string& distDir) override;

  const std::filesystem::path& DataDir() const { return dataDir; }

  // Waits until no new distribution is being fetched or unpacked (tests).
  void WaitForInstall();

 private:
  // An offer that failed: refused (its archive, or its first runner) or not fetched (the
  // network, the server); it is not tried again before retryAt.
  struct failedOffer {
    base::Time retryAt;
    base::Duration backoff{0};
  };
  // A new distribution on trial: handed out to one slot at a time until a runner from it comes
  // up, while a proven one serves the others.
  struct trialDist {
    std::string dir;
    std::string offer;
    std::string filename;
    bool out = false;  // handed out, awaiting what became of it
    base::Time outAt;
  };

  // The distribution to hand out for the offer, starting its install in the background where
  // something proven already serves; with nothing installed, waits for the install.
  base::Result<fleet::Dist> serveOffer(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                                       const std::string& key, const fleet::Download& dl);
  // What serves while the offer is fetched or refused: the newest proven distribution, else the
  // newest complete one.
  base::Result<std::string> servingDist();
  // Hands out dir for the target (key) while its offer waits out a failure.
  fleet::Dist keepServing(const std::string& key, const std::string& dir);
  void startInstall(const fleet::Download& dl);
  // The background install: fetch, unpack, a first slot; its outcome is recorded under mu.
  void installOffer(const base::Context& ctx, const fleet::Download& dl);
  base::Status installFetched(const base::Context& ctx, const fleet::Download& dl);
  base::Status extractInto(const base::Context& ctx, const fleet::Download& dl,
                           const std::string& name, const std::string& distDir);
  // Refuses the trial's offer until refusedRetry has passed; the warning to show.
  std::string failTrialLocked(trialDist& trial, const std::string& why);
  // Whether dir holds the whole distribution the offer's checksum names.
  static bool completeFor(const std::string& dir, const fleet::Download& dl);
  // Makes a slot's copy of the distribution in dir and removes it again.
  base::Status trySlot(const std::string& dir);
  base::Result<std::string> fetch(const base::Context& ctx, const fleet::Download& dl);
  base::Result<std::string> newestDist(const char* marker);
  base::Status pruneLocked(const std::string& current);
  fleet::Dist handOut(const std::string& dir, std::string warning);
  std::string takeWarningsLocked(std::string first);

  // What became of one record: the note (empty when there is nothing to say), the error, and
  // whether its runner was kept, running a job as busy said.
  struct reapedOne {
    reapedOne(std::string n = "", base::Error e = {}, bool k = false)
        : note(std::move(n)), err(std::move(e)), kept(k) {}
    std::string note;
    base::Error err;
    bool kept = false;
  };
  reapedOne reapOne(const std::filesystem::path& record, const std::string& slot,
                    const std::function<bool(const std::string& slot)>& busy);
  // The live group of ours the slot's record names, and its members; nothing when none.
  base::Result<std::optional<std::pair<int, int>>> liveOrphan(const std::string& slot);
  // The group's members and whether one runs from the slot; worker, when given, says whether one
  // is a job's worker process.
  base::Result<std::pair<int, bool>> groupMembers(int pgid, const std::string& slotDir,
                                                  bool* worker = nullptr);

  std::string slotsDir() const;
  std::string spareDir(const std::string& slot) const;
  // Renames the slot's spare of distDir to slotDir, after waiting for one being made; a spare of
  // another distribution, or one to be dropped, is set aside. Whether slotDir now holds the spare.
  bool takeSpare(const std::string& distDir, const std::string& slot, const std::string& slotDir);

  // Moves the path into the removal folder in one rename; the new path, or "" when there was
  // nothing to move.
  base::Result<std::string> setAside(const std::string& path);
  void queueRemoval(std::string path);
  void removeLoop(std::stop_token stop);
  // Queues the removal of whatever an earlier run left aside.
  void sweepAside();

  std::filesystem::path dataDir;
  std::shared_ptr<fleet::GitHub> gh;
  httpclient::Client httpClient;  // its connections close once an archive is in

  // Guards cache, lastDist, failed, trial, installing, warnings and what is on disk in
  // "downloads" and "dist", except the install's own temporary entries. Held over GitHub's
  // download lookup, never over a fetch or an unpack.
  std::mutex mu;
  std::condition_variable_any installed;  // an install ended
  std::map<std::string, cachedDownload> cache;
  std::map<std::string, base::Time> lastDist;
  std::map<std::string, failedOffer> failed;  // by what GitHub offered
  std::map<std::string, trialDist> trials;    // by folder
  // A distribution that came up on trial, until its runners have run a few jobs: runners that
  // fail before any job in a row give the one it replaced back.
  struct probation {
    std::string offer;
    std::string previous;
    int failures = 0;
    int jobs = 0;
  };
  std::map<std::string, probation> onProbation;  // by folder
  // Until when each refused distribution serves no slot, by folder: a runner handed out before
  // its refusal that comes up after it proves nothing anew.
  std::map<std::string, base::Time> refusedUntil;
  bool refusedLocked(const std::string& dir) const;
  std::optional<fleet::Download> installing;  // the offer being installed
  base::Error installErr;             // how the last install with nothing to fall back to failed
  std::vector<std::string> warnings;  // what background work has to say, with the next hand-out

  std::mutex useMu;  // guards inUse; taken after mu, never before it
  std::map<std::string, std::string> inUse;

  // A slot's spare: the distribution it copies, and whether it is being made, whole, or to be
  // dropped once made.
  struct spare {
    std::string dist;
    bool making = false;
    bool ready = false;
    bool drop = false;
  };
  std::mutex spareMu;                         // guards spares and copyBytes; never held over a copy
  std::condition_variable spareDone;          // a spare's making ended
  std::map<std::string, spare> spares;        // by slot
  std::map<std::string, uint64_t> copyBytes;  // by distribution folder

  std::mutex removeMu;  // guards removals, stuck and remover; taken alone
  std::condition_variable_any removeCv;
  std::deque<std::string> removals;
  std::set<std::string> stuck;  // set aside, but their removal failed: left for the next start
  bool removalBusy = false;     // the remover is at work on one it took from removals
  std::jthread remover;         // joined before the members it uses go

  std::pair<base::Context, base::Context::CancelFunc> installCtx =
      base::Context::WithCancel(base::Context::Background());
  std::jthread installer;  // last: canceled and joined first
};

// The workspace the daemon runs with: a 10-minute download limit, the build's architecture, the
// system clock and the /proc process listing.
std::shared_ptr<Workspace> NewWorkspace(std::filesystem::path dataDir,
                                        std::shared_ptr<fleet::GitHub> gh);

}  // namespace skeldrin::runner
