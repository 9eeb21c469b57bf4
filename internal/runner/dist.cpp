/*
 * Picks the unpacked runner distribution that slots are copied from, and installs, tries out and
 * prunes distributions. EnsureDist looks up the offer, or a cached one, and serveOffer answers
 * with a folder. A missing offer is installed by one background thread, which downloads, checks,
 * unpacks and makes a trial slot before renaming the folder into place. Callers then report how
 * runners fared, which moves a distribution from trial through probation to proven, or refuses it
 * for a while. Marker files in each folder hold what survives a restart; trials, failures and
 * refusals live in maps guarded by mu.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/dir.h"
#include "internal/base/file.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/runner/detail.h"
#include "internal/runner/fd.h"
#include "internal/runner/workspace.h"

namespace skeldrin::runner {

using base::Error;
using base::Errorf;
using base::Fail;
using detail::joinPath;

namespace {

// The runner platform this daemon asks GitHub for.
constexpr const char* kRunnerOS = "linux";

// Gives the part after the last slash, so "/data/dist/abc" becomes "abc"; a cleaned path without a
// slash comes back whole.
std::string lastElement(const std::string& path) {
  std::string clean = detail::cleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

}  // namespace

namespace detail {

// Any other name is an error, and EnsureDist asks here before it takes the lock or contacts
// GitHub, so an unsupported machine fails without a lookup.
base::Result<std::string> runnerArch(std::string_view goarch) {
  if (goarch == "amd64") return std::string("x64");
  if (goarch == "arm64") return std::string("arm64");
  return Fail(Errorf("unsupported architecture {} for actions runner", base::Quote(goarch)));
}

// Settled when the program is compiled. "386", "arm" and "unknown" are valid answers here, yet
// runnerArch refuses them, so such a build runs but gets no distribution.
std::string buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// The result is used as one folder name below dist, so whatever could lead elsewhere is refused:
// "abc.tar.gz" gives "abc", while ".tar.gz" leaves nothing and "...tar.gz" leaves "..". The error
// carries ErrRefusedOffer, which makes installOffer hold the offer itself to account.
base::Result<std::string> distName(std::string_view filename) {
  constexpr std::string_view suffix = ".tar.gz";
  auto bad = [&] {
    return Fail(
        RefuseOffer(Errorf("unexpected runner tarball filename {}", base::Quote(filename))));
  };
  if (!filename.ends_with(suffix)) return bad();
  std::string_view name = filename.substr(0, filename.size() - suffix.size());
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return bad();
  }
  return std::string(name);
}

}  // namespace detail

// Clock, process list, removal and slot copy are function members, and the methods below go
// through them, so replacing one changes its every use here. The copySlot default passes
// slotCopyThreads because copyDist by itself would use a single thread.
Workspace::Workspace(std::filesystem::path dataDir, std::shared_ptr<fleet::GitHub> gh)
    : goarch(detail::buildArch()),
      now([] { return base::Time::Now(); }),
      ps([] { return detail::execPS(); }),
      removeAside([](const std::filesystem::path& p, std::stop_token stop) {
        return detail::removeAllUntil(p, std::move(stop));
      }),
      copySlot([](const std::filesystem::path& src, const std::filesystem::path& dst) {
        return detail::copyDist(src, dst, detail::slotCopyThreads);
      }),
      dataDir(std::move(dataDir)),
      gh(std::move(gh)),
      httpClient(detail::downloadOptions()) {}

// The ten minutes bound a single archive download; fetch takes an unset HTTP to mean no time
// limit.
std::shared_ptr<Workspace> NewWorkspace(std::filesystem::path dataDir,
                                        std::shared_ptr<fleet::GitHub> gh) {
  auto ws = std::make_shared<Workspace>(std::move(dataDir), std::move(gh));
  ws->HTTP = HTTPClient{std::chrono::minutes(10)};
  return ws;
}

namespace {

// What GitHub offered, as one key.
std::string offerKey(const fleet::Download& dl) {
  // The checksum is trimmed and lower-cased so that a difference in spelling does not make a new
  // offer. A changed address or checksum does, and is then free of the retry delay that an earlier
  // offer under the same file name earned.
  return dl.Filename + "\n" + dl.URL + "\n" + base::ASCIILower(fleet::TrimSpace(dl.SHA256));
}

// Only presence counts, not content. Every stat failure reads as "no marker", whatever its cause.
bool hasMarker(const std::string& dir, const char* marker) {
  struct stat st {};
  return ::stat(joinPath({dir, marker}).c_str(), &st) == 0;
}

}  // namespace

base::Result<fleet::Dist> Workspace::EnsureDist(const base::Context& ctx,
                                                const fleet::Target& target) {
  auto arch = detail::runnerArch(goarch);
  if (!arch) return Fail(arch.error());

  // Held during the GitHub lookup as well, so callers that arrive meanwhile wait and then find the
  // cache entry instead of asking again for the same target.
  std::unique_lock lock(mu);
  const base::Time t = now();
  const std::string key = target.String();
  // An entry holds either a folder to keep serving or an offer. The first is answered at once; the
  // second goes through serveOffer each time, since the state of its install or trial may have
  // changed.
  if (auto it = cache.find(key); it != cache.end() && t < it->second.expires) {
    if (!it->second.fallback.empty()) return handOut(it->second.fallback, takeWarningsLocked(""));
    // Copied, because serveOffer may overwrite or erase this cache entry, and gives up the lock
    // while it waits.
    const fleet::Download dl = it->second.dl;
    return serveOffer(ctx, lock, key, dl);
  }

  auto dl = gh->RunnerDownload(ctx, target, kRunnerOS, *arch);
  if (dl) {
    cache[key] = cachedDownload{*dl, "", t.Add(downloadCacheTTL)};
    return serveOffer(ctx, lock, key, *dl);
  }
  Error lookupErr = Errorf("look up runner download for {}: {}", key, dl.error());
  // A caller that gave up says nothing about GitHub, so no fallback is cached and the next caller
  // asks again.
  if (ctx.Done()) return Fail(lookupErr);

  auto fallback = servingDist();
  if (!fallback) {
    return Fail(
        Errorf("{} (no cached runner to fall back to: {})", lookupErr, fallback.error().Text()));
  }
  // Until fallbackRetry has passed, calls for this target are answered from this entry without a
  // lookup. The lookup warning goes out with this first answer only.
  cache[key] = cachedDownload{fleet::Download{}, *fallback, t.Add(fallbackRetry)};
  return handOut(*fallback,
                 takeWarningsLocked(fmt::format("{}; using cached runner {}", lookupErr.Text(),
                                                lastElement(*fallback))));
}

// Called with mu held; the lock is passed in so that the wait for a first install can release it.
// An offer that is already unpacked is handed out or put on trial; otherwise an install is
// started, and the caller gets what is installed or waits when there is nothing.
base::Result<fleet::Dist> Workspace::serveOffer(const base::Context& ctx,
                                                std::unique_lock<std::mutex>& lock,
                                                const std::string& key, const fleet::Download& dl) {
  const std::string offer = offerKey(dl);
  const base::Time t = now();
  auto name = detail::distName(dl.Filename);
  const std::string dir = name ? joinPath({dataDir.string(), "dist", *name}) : "";
  if (name && completeFor(dir, dl)) {
    if (hasMarker(dir, kProvenMarker) && !refusedLocked(dir))
      return handOut(dir, takeWarningsLocked(""));
    auto proven = newestDist(kProvenMarker);
    // With nothing proven, nothing better serves: the first runner that comes up proves it.
    if (!proven) return handOut(dir, takeWarningsLocked(""));
    // An existing trial is kept, so its out flag and start time survive across calls. Its offer is
    // refreshed on its own, because the same folder may by now be offered under another address.
    auto [it, added] = trials.try_emplace(dir, trialDist{dir, offer, dl.Filename, false, t});
    trialDist& trial = it->second;
    trial.offer = offer;
    // A slot that reported nothing within comeUpWithin counts as a failed trial. This has to come
    // before the lookup in failed: failTrialLocked adds the entry that then sends this same call
    // to the proven distribution.
    if (trial.out && t.Sub(trial.outAt) >= comeUpWithin) {
      warnings.push_back(failTrialLocked(trial, fmt::format("no runner from it came up within {}",
                                                            base::FormatDuration(comeUpWithin))));
    }
    auto f = failed.find(offer);
    if (f != failed.end() && t < f->second.retryAt) return keepServing(key, *proven);
    if (!trial.out) {
      // One slot at a time tries it; the others keep serving from the proven one.
      trial.out = true;
      trial.outAt = t;
      return handOut(dir, takeWarningsLocked(""));
    }
    return handOut(*proven, takeWarningsLocked(""));
  }

  auto f = failed.find(offer);
  const bool waiting = f != failed.end() && t < f->second.retryAt;
  if (auto serving = servingDist()) {
    // A backoff of at least refusedRetry marks a refused offer, so the fallback is cached and
    // GitHub is asked again after fallbackRetry. With a shorter one the offer stays cached, and a
    // call after retryAt starts the install again.
    if (waiting && f->second.backoff >= refusedRetry) return keepServing(key, *serving);
    // A fetch never stands in front of the slots: what is installed serves meanwhile.
    if (!waiting && !installing) startInstall(dl);
    return handOut(*serving, takeWarningsLocked(""));
  }
  // Nothing is installed: the slot waits for the install, which a failure ends or shutdown
  // cuts short for this caller alone.
  if (!installing) startInstall(dl);
  // The install waited for may be one that another target started; whatever it leaves on disk will
  // do. Besides the notification and the stop token, the wait wakes each second to look at
  // ctx.Done() again.
  const std::stop_token stop = ctx.Token();
  while (installing && !ctx.Done()) {
    installed.wait_for(lock, stop, std::chrono::seconds(1), [&] { return !installing; });
  }
  if (installing) return Fail(Errorf("wait for runner download {}: {}", dl.Filename, ctx.Err()));
  if (auto serving = servingDist()) return handOut(*serving, takeWarningsLocked(""));
  if (installErr) return Fail(installErr);
  // The install ended without an error, yet there is nothing to serve: dropping the entry makes
  // the next call ask GitHub afresh.
  cache.erase(key);
  return Fail(Errorf("runner archive {}: not installed", dl.Filename));
}

// Stores an entry with an empty offer and a folder, which EnsureDist answers from directly. As the
// offer's file name is no longer in the cache, pruneLocked stops keeping its archive on that
// account.
fleet::Dist Workspace::keepServing(const std::string& key, const std::string& dir) {
  // GitHub is asked again in a while: it may offer another by then.
  cache[key] = cachedDownload{fleet::Download{}, dir, now().Add(fallbackRetry)};
  return handOut(dir, takeWarningsLocked(""));
}

// Needs mu held and installing empty, which keeps installs to one at a time. The thread gets its
// own copy of dl, as the caller's may be gone first, and runs under installCtx rather than a
// caller's context, so that one slot giving up does not end an install others wait for.
void Workspace::startInstall(const fleet::Download& dl) {
  installing = dl;
  installErr = Error();
  // The last install has ended (installing was clear): joining it takes no time.
  if (installer.joinable()) installer.join();
  installer = std::jthread([this, dl, ctx = installCtx.first] { installOffer(ctx, dl); });
}

void Workspace::WaitForInstall() {
  std::unique_lock lock(mu);
  installed.wait(lock, [&] { return !installing; });
}

// Runs on the installer thread. The slow work is done without mu; the outcome is then recorded
// under it as one of four: installed, refused, failed on the way, or cancelled. Cancelling leaves
// no entry in failed and no warning.
void Workspace::installOffer(const base::Context& ctx, const fleet::Download& dl) {
  const base::Status ok = installFetched(ctx, dl);
  // A failure is the offer's when the distribution that serves makes a slot; when that fails
  // too, or nothing is installed, it may be this machine's. The slot copy is disk work: made
  // before the lock is taken.
  std::optional<base::Result<std::string>> serving;
  base::Status servingWorks;
  if (!ok && !ctx.Done() && detail::RefusedOffer(ok.error())) {
    std::lock_guard lock(mu);
    serving = servingDist();
  }
  if (serving && *serving) servingWorks = trySlot(**serving);

  std::unique_lock lock(mu);
  const std::string offer = offerKey(dl);
  const base::Time t = now();
  // The first failure waits for the given time and each later one doubles the last: with a first
  // wait of 5 and a limit of 30, that is 5, 10, 20, 30, 30. A successful install erases the entry,
  // so the count starts over.
  auto retryLater = [&](base::Duration first) {
    auto& f = failed[offer];
    f.backoff = f.backoff <= base::Duration(0) ? first : std::min(f.backoff * 2, fetchRetryMax);
    f.retryAt = t.Add(f.backoff);
    return base::FormatDuration(f.backoff);
  };
  if (ok) {
    failed.erase(offer);
    // On trial from now on, so that nothing prunes it before a slot asks for it.
    if (auto name = detail::distName(dl.Filename); name && newestDist(kProvenMarker)) {
      const std::string dir = joinPath({dataDir.string(), "dist", *name});
      if (!hasMarker(dir, kProvenMarker)) {
        // Replaces any older trial of this folder, so the new install begins with no slot out.
        // Without a proven distribution no trial is needed: serveOffer then hands the new one to
        // every caller.
        trials.insert_or_assign(dir, trialDist{dir, offer, dl.Filename, false, t});
      }
    }
  } else if (!ctx.Done() && detail::RefusedOffer(ok.error())) {
    const Error failure = Errorf("refused runner archive {}: {}", dl.Filename, ok.error());
    // serving was filled in above under the same conditions, so it can be dereferenced here; what
    // is tested is whether it found a distribution.
    if (!*serving) {
      // Not remembered: with nothing installed, the offer is tried again at the next call.
      installErr =
          Errorf("{} (no cached runner to fall back to: {})", failure, serving->error().Text());
    } else if (!servingWorks) {
      // Both distributions failed to make a slot, which points to the machine, for example a full
      // disk. The offer is therefore only delayed like a failed download, not refused for
      // refusedRetry.
      const Error both = Errorf("runner archive {}: {} (the installed runner fails too: {})",
                                dl.Filename, ok.error(), servingWorks.error().Text());
      warnings.push_back(
          fmt::format("{}; trying again in {}", both.Text(), retryLater(fetchRetryFirst)));
    } else {
      failed[offer] = failedOffer{t.Add(refusedRetry), refusedRetry};
      std::string warning =
          fmt::format("{}; using cached runner {}", failure.Text(), lastElement(**serving));
      // Nothing of a refused offer is left to unpack at the next start.
      if (detail::distName(dl.Filename)) {
        // The name is checked first because the path is built from it: a file name with a slash
        // could point outside downloads. An archive that is already gone is no failure.
        const std::string archive = joinPath({dataDir.string(), "downloads", dl.Filename});
        if (::unlink(archive.c_str()) != 0 && errno != ENOENT) {
          warning += fmt::format(" (removing it also failed: {})",
                                 base::PathError("remove", archive, errno).Text());
        }
      }
      warnings.push_back(std::move(warning));
    }
  } else if (!ctx.Done()) {
    if (auto fallback = servingDist()) {
      warnings.push_back(fmt::format(
          "fetch runner archive {}: {}; using cached runner {}; "
          "trying again in {}",
          dl.Filename, ok.error().Text(), lastElement(*fallback), retryLater(fetchRetryFirst)));
    } else {
      installErr = ok.error();
    }
  } else {
    installErr = ok.error();
  }
  // Cleared after the outcome is stored and under the same lock, so a woken waiter sees both
  // together. With onWarning set, the warnings are taken out here and reported after the lock is
  // released; without it they stay queued for the next handOut.
  installing.reset();
  std::vector<std::string> said;
  if (onWarning) said.swap(warnings);
  installed.notify_all();
  lock.unlock();
  for (const auto& w : said)
    onWarning(w);
}

// Goes by folder, where failed goes by offer. Entries whose time has passed are ignored rather
// than removed.
bool Workspace::refusedLocked(const std::string& dir) const {
  auto it = refusedUntil.find(dir);
  return it != refusedUntil.end() && now() < it->second;
}

// The trial stays in the map with out cleared, so pruneLocked keeps the folder and serveOffer can
// hand it to one slot again once refusedRetry has passed.
std::string Workspace::failTrialLocked(trialDist& trial, const std::string& why) {
  failed[trial.offer] = failedOffer{now().Add(refusedRetry), refusedRetry};
  refusedUntil[trial.dir] = now().Add(refusedRetry);
  trial.out = false;
  auto proven = newestDist(kProvenMarker);
  return fmt::format("refused runner {}: {}; using cached runner {}, and trying it again in {}",
                     lastElement(trial.dir), why,
                     proven ? lastElement(*proven) : std::string("(none)"),
                     base::FormatDuration(refusedRetry));
}

// Makes a full slot copy and throws it away, to learn whether dir can yield a slot. Both callers
// here run on the installer thread, so the one fixed path serves one trial at a time.
base::Status Workspace::trySlot(const std::string& dir) {
  const std::string copying = joinPath({dataDir.string(), kCopyingDir});
  // Slot names have no dot: this one is never a slot's.
  const std::string trial = joinPath({copying, ".trial"});
  // The copy needs a destination that does not exist, so what an interrupted trial left is moved
  // out of the way first; an empty result means there is nothing to remove.
  auto stale = setAside(trial);
  if (!stale) return Fail(Errorf("make a slot from {}: {}", lastElement(dir), stale.error()));
  if (!stale->empty()) queueRemoval(std::move(*stale));
  base::Status made = base::MkdirPrivate(copying);
  if (made) made = copySlot(dir, trial);
  // Done whether or not the copy worked, since a failed one may leave part of a tree. An error
  // here is not reported; the next trial meets the leftover at its start.
  if (auto done = setAside(trial); done && !done->empty()) queueRemoval(std::move(*done));
  if (!made) return Fail(Errorf("make a slot from {}: {}", lastElement(dir), made.error()));
  return {};
}

// Marks the distribution as proven, ends its trial and prunes the others. Returns a warning text,
// empty when all went well; if the marker cannot be written, the trial goes on and nothing is
// pruned.
std::string Workspace::RunnerCameUp(const std::string& distDir) {
  std::lock_guard lock(mu);
  const std::string dir = detail::cleanPath(distDir);
  // Its refusal stands: this runner was handed out before it, and its come-up may be heard after
  // the failure that refused it.
  if (refusedLocked(dir)) return "";
  if (!hasMarker(dir, kProvenMarker)) {
    if (auto it = trials.find(dir); it != trials.end()) {
      // Looked up before the marker is written: afterwards this folder would itself count as
      // proven and could be recorded as its own predecessor.
      if (auto previous = newestDist(kProvenMarker)) {
        onProbation[dir] = probation{it->second.offer, *previous};
      }
    }
    const std::string marker = joinPath({dir, kProvenMarker});
    detail::UniqueFd fd(
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Names the step that failed for the message, or is null when the empty file was both created
    // and closed.
    const char* op = !fd ? "open" : fd.Reset() != 0 ? "close" : nullptr;
    if (op != nullptr) {
      return "mark runner " + lastElement(dir) +
             " as working: " + base::PathError(op, marker, errno).Text();
    }
  }
  if (auto it = trials.find(dir); it != trials.end()) {
    // Even past its time: a runner that came up shows the distribution works.
    failed.erase(it->second.offer);
    trials.erase(it);
  }
  if (auto pruned = pruneLocked(dir); !pruned) {
    return "prune old runner versions: " + pruned.error().Text();
  }
  return "";
}

std::string Workspace::RunnerFailed(const std::string& distDir, const std::string& why) {
  std::lock_guard lock(mu);
  const std::string dir = detail::cleanPath(distDir);
  if (auto it = trials.find(dir); it != trials.end() && it->second.out) {
    return failTrialLocked(it->second, fmt::format("its first runner did not come up: {}", why));
  }
  // A distribution long proven whose runner fails: that is its slot's failure, not the
  // distribution's.
  auto p = onProbation.find(dir);
  // Failures count only while on probation, and only in an unbroken row, as RunnerRanJob sets the
  // count back to zero. Until the count reaches probationFailures nothing is said.
  if (p == onProbation.end() || ++p->second.failures < probationFailures) return "";
  const probation was = p->second;
  onProbation.erase(p);
  // Without this marker newestDist no longer finds the folder as proven, so serving falls back to
  // an earlier one, which pruneLocked kept for as long as the probation lasted.
  const std::string marker = joinPath({dir, kProvenMarker});
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return "take back runner " + lastElement(dir) + ": " +
           base::PathError("remove", marker, errno).Text();
  }
  failed[was.offer] = failedOffer{now().Add(refusedRetry), refusedRetry};
  refusedUntil[dir] = now().Add(refusedRetry);
  return fmt::format(
      "refused runner {}: it came up, then {} runners from it in a row failed before any job, the "
      "last: {}; using cached runner {}, and trying it again in {}",
      lastElement(dir), probationFailures, why, lastElement(was.previous),
      base::FormatDuration(refusedRetry));
}

// After probationJobs jobs the probation ends: later failures are put down to the slot, and the
// previous distribution loses this protection from pruning.
void Workspace::RunnerRanJob(const std::string& distDir) {
  std::lock_guard lock(mu);
  auto p = onProbation.find(detail::cleanPath(distDir));
  if (p == onProbation.end()) return;
  p->second.failures = 0;
  if (++p->second.jobs >= probationJobs) onProbation.erase(p);
}

// The slot given the trial did not use it, so no verdict is recorded, and the next call to
// serveOffer may hand it out again.
void Workspace::DistUnused(const std::string& distDir) {
  std::lock_guard lock(mu);
  if (auto it = trials.find(detail::cleanPath(distDir)); it != trials.end()) it->second.out = false;
}

// A checksum other than the offer's gives false, which makes serveOffer start an install and
// installFetched unpack anew, even though the folder name is the same.
bool Workspace::completeFor(const std::string& dir, const fleet::Download& dl) {
  // The marker holds a checksum; anything larger is not one.
  auto unpackedFrom = base::ReadFile(joinPath({dir, kCompleteMarker}), base::FileBytes(4096));
  if (!unpackedFrom) return false;
  // An empty marker is an earlier version's, which did not say.
  const std::string sum = std::string(fleet::TrimSpace(*unpackedFrom));
  return sum.empty() || sum == base::ASCIILower(fleet::TrimSpace(dl.SHA256));
}

// The time noted here keeps pruneLocked away from the folder for distGracePeriod, which covers a
// caller that has the path but is not yet listed in inUse.
fleet::Dist Workspace::handOut(const std::string& dir, std::string warning) {
  lastDist[dir] = now();
  return fleet::Dist{dir, std::move(warning)};
}

// Joins with "; ", so "a" with "b" and "c" queued gives "a; b; c". The queue is emptied, so each
// warning reaches one slot only, whichever asks next.
std::string Workspace::takeWarningsLocked(std::string first) {
  for (auto& w : warnings) {
    if (w.empty()) continue;
    if (!first.empty()) first += "; ";
    first += w;
  }
  warnings.clear();
  return first;
}

base::Status Workspace::installFetched(const base::Context& ctx, const fleet::Download& dl) {
  auto name = detail::distName(dl.Filename);
  if (!name) return Fail(name.error());
  const std::string distDir = joinPath({dataDir.string(), "dist", *name});
  struct stat st {};
  const std::string marker = joinPath({distDir, kCompleteMarker});
  // Only a marker that is plainly absent leads to a new install. Any other stat error stops here,
  // because extractInto begins by deleting the folder.
  if (::stat(marker.c_str(), &st) == 0) {
    if (completeFor(distDir, dl)) return {};
  } else if (errno != ENOENT) {
    return Fail(Errorf("check dist marker: {}", base::PathError("stat", marker, errno)));
  }
  // Missing, cut short, or unpacked from other bytes under the same name: unpacked anew.
  return extractInto(ctx, dl, *name, distDir);
}

namespace {

// Unpacks the archive into tmp and marks it complete.
base::Status unpackDist(const std::string& tarball, const std::string& tmp,
                        const ArchiveLimits& limits, const std::string& sha256) {
  const detail::ExtractLimits bounds{
      .bytes = limits.unpackedBytes, .entries = limits.entries, .ratio = limits.ratio};
  if (auto ok = detail::extractTarGz(tarball, tmp, bounds); !ok) {
    return Fail(Errorf("extract {}: {}", tarball, ok.error()));
  }
  // Only a runner that came up marks a distribution as working, never the archive itself.
  if (auto ok = detail::removeAll(joinPath({tmp, kProvenMarker})); !ok) {
    return Fail(Errorf("extract {}: {}", tarball, ok.error()));
  }
  // An entry for the archive's own root may have opened it to others; it is the user's alone.
  if (::chmod(tmp.c_str(), 0700) != 0) {
    return Fail(Errorf("extract {}: {}", tarball, base::PathError("chmod", tmp, errno)));
  }
  // Written last, so its presence means the unpacking ran to its end. An archive may hold an entry
  // of the same name: a plain file is emptied and a symbolic link makes the open fail.
  const std::string marker = joinPath({tmp, kCompleteMarker});
  detail::UniqueFd fd(
      ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(Errorf("write dist marker: {}", base::PathError("open", marker, errno)));
  // The marker names the archive it was unpacked from: the same name may come with other bytes.
  const std::string line = sha256 + "\n";
  if (::write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return Fail(Errorf("write dist marker: {}", base::PathError("write", marker, errno)));
  }
  if (fd.Reset() != 0) {
    return Fail(Errorf("write dist marker: {}", base::PathError("close", marker, errno)));
  }
  return {};
}

// A new folder "<dir>/.<name>.tmp-<random>" with mode 0700.
base::Result<std::string> makeTempDir(const std::string& dir, const std::string& name) {
  // mkdir fails on an existing name, so a folder is not shared with another user of it. Only that
  // clash is tried again, with a new suffix; other errors return at once.
  for (int attempt = 0;; ++attempt) {
    auto suffix = base::RandomHex(5);
    if (!suffix) return Fail(suffix.error());
    std::string path = joinPath({dir, "." + name + ".tmp-" + *suffix});
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST || attempt >= 100) return Fail(base::PathError("mkdir", path, errno));
  }
}

}  // namespace

base::Status Workspace::extractInto(const base::Context& ctx, const fleet::Download& dl,
                                    const std::string& name, const std::string& distDir) {
  // Cleared first because rename cannot replace a folder that still has entries. The new tree is
  // built beside it under a temporary name, so distDir appears complete or not at all.
  if (auto ok = detail::removeAll(distDir); !ok) {
    return Fail(Errorf("remove incomplete dist {}: {}", distDir, ok.error()));
  }
  auto tarball = fetch(ctx, dl);
  if (!tarball) return Fail(tarball.error());
  const std::string distRoot = joinPath({dataDir.string(), "dist"});
  if (auto ok = base::MkdirPrivate(distRoot); !ok) {
    return Fail(Errorf("create dist root: {}", ok.error()));
  }
  auto tmp = makeTempDir(distRoot, name);
  if (!tmp) return Fail(Errorf("create temp dist dir: {}", tmp.error()));
  // Whatever fails from here to a first slot is the offer's to answer for, whatever its cause,
  // unless the installed distribution fails the same way (installOffer tells).
  base::Status installed =
      unpackDist(*tarball, *tmp, limits, base::ASCIILower(fleet::TrimSpace(dl.SHA256)));
  if (installed) installed = trySlot(*tmp);
  if (!installed) installed = Fail(detail::RefuseOffer(installed.error()));
  // A failed rename is not marked as the offer's fault: by then the archive has unpacked and made
  // a slot.
  if (installed && ::rename(tmp->c_str(), distDir.c_str()) != 0) {
    installed = Fail(Errorf("move dist into place: {}", base::PathError("rename", *tmp, errno)));
  }
  if (installed) return {};
  if (auto removed = detail::removeAll(*tmp); !removed) {
    return Fail(Errorf("{} (cleanup of {} also failed: {})", installed.error(), *tmp,
                       removed.error().Text()));
  }
  return installed;
}

base::Result<std::string> Workspace::fetch(const base::Context& ctx, const fleet::Download& dl) {
  const std::string want = base::ASCIILower(fleet::TrimSpace(dl.SHA256));
  if (want.empty()) {
    return Fail(
        detail::RefuseOffer(Errorf("runner download {} has no sha256 checksum", dl.Filename)));
  }
  const std::string downloads = joinPath({dataDir.string(), "downloads"});
  if (auto ok = base::MkdirPrivate(downloads); !ok) {
    return Fail(Errorf("create downloads dir: {}", ok.error()));
  }
  const std::string dst = joinPath({downloads, dl.Filename});

  // An archive already there is hashed again and reused only on a match, which saves the download
  // after a failed unpack. One with other bytes stays until the rename below replaces it; an
  // unreadable one ends the fetch.
  auto have = detail::fileSHA256(dst);
  if (have && *have == want) return dst;
  if (!have && !base::Is(have.error(), base::ErrNotExist)) {
    return Fail(Errorf("hash cached tarball: {}", have.error()));
  }

  std::string tmp;
  detail::UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    auto suffix = base::RandomHex(5);
    if (!suffix) return Fail(Errorf("create temp download: {}", suffix.error()));
    tmp = joinPath({downloads, "." + dl.Filename + ".tmp-" + *suffix});
    // O_EXCL makes sure the file is new, and a name that is taken leads to another suffix. The
    // leading dot is what pruneLocked knows a running install's files by.
    fd = detail::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && (errno != EEXIST || attempt >= 100)) {
      return Fail(Errorf("create temp download: {}", base::PathError("open", tmp, errno)));
    }
  }

  Error err;
  auto got = detail::download(ctx, httpClient, dl.URL, fd.Get(),
                              HTTP ? HTTP->timeout : base::Duration(0), limits.downloadBytes);
  // The next archive comes hours later, when the server has long closed the connection.
  httpClient.CloseIdle();
  if (!got) err = got.error();
  if (fd.Reset() != 0 && !err) {
    err = Errorf("close temp download: {}", base::PathError("close", tmp, errno));
  }
  // Compared before the rename, so the final name is given only to bytes with the right checksum.
  // An empty err here means that got holds a digest.
  if (!err && *got != want) {
    err = detail::RefuseOffer(
        Errorf("sha256 mismatch for {}: got {}, want {}", dl.Filename, *got, want));
  }
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    err = Errorf("move download into place: {}", base::PathError("rename", tmp, errno));
  }
  if (!err) return dst;
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf("{} (removing temp download also failed: {})", err,
                       base::PathError("remove", tmp, errno).Text()));
  }
  return Fail(err);
}

// A proven distribution wins even over a newer one that is merely complete; the latter serves only
// while nothing is proven.
base::Result<std::string> Workspace::servingDist() {
  if (auto proven = newestDist(kProvenMarker)) return proven;
  return newestDist(kCompleteMarker);
}

// Age is the modification time of the complete marker, whichever marker is asked for, so a late
// come-up does not make an old distribution newest. Seconds are compared first, then nanoseconds;
// on an exact tie the first one read stays.
base::Result<std::string> Workspace::newestDist(const char* marker) {
  const std::string distRoot = joinPath({dataDir.string(), "dist"});
  auto entries = detail::readDir(distRoot);
  if (!entries) return Fail(Errorf("read {}: {}", distRoot, entries.error()));
  std::string best;
  struct timespec bestTime {};
  for (const auto& e : *entries) {
    if (!e.isDir) continue;
    struct stat st {};
    if (::stat(joinPath({distRoot, e.name, kCompleteMarker}).c_str(), &st) != 0) continue;
    if (!hasMarker(joinPath({distRoot, e.name}), marker)) continue;
    const auto& m = st.st_mtim;
    if (best.empty() || m.tv_sec > bestTime.tv_sec ||
        (m.tv_sec == bestTime.tv_sec && m.tv_nsec > bestTime.tv_nsec)) {
      best = e.name;
      bestTime = m;
    }
  }
  if (best.empty()) {
    return Fail(Error(marker == kProvenMarker ? "no working runner distribution on disk"
                                              : "no complete runner distribution on disk"));
  }
  return joinPath({distRoot, best});
}

namespace {

// A folder that does not exist has nothing to remove and is no error. A failed removal is noted
// and the loop goes on, so one stubborn entry does not keep the rest.
template <class Select>
Error removeEntries(const std::string& dir, Select select) {
  auto entries = detail::readDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return {};
    return Errorf("read {}: {}", dir, entries.error());
  }
  std::vector<Error> errs;
  for (const auto& e : *entries) {
    const std::string path = joinPath({dir, e.name});
    if (!select(path)) continue;
    if (auto ok = detail::removeAll(path); !ok) {
      errs.push_back(Errorf("remove {}: {}", path, ok.error()));
    }
  }
  return base::Join(std::move(errs));
}

}  // namespace

// Collects what something still needs, folders by full path and archives by file name, then
// removes everything else from dist and downloads. Whatever newly comes to depend on a
// distribution has to be added to these sets before the removal. Needs mu held.
base::Status Workspace::pruneLocked(const std::string& current) {
  std::set<std::string> keep{detail::cleanPath(current)};
  std::set<std::string> keepArchives{lastElement(current) + ".tar.gz"};
  if (auto proven = newestDist(kProvenMarker)) keep.insert(*proven);
  for (const auto& [dir, trial] : trials) {
    keep.insert(dir);
    keepArchives.insert(trial.filename);
  }
  for (const auto& [dir, p] : onProbation) {
    keep.insert(p.previous);
    keepArchives.insert(lastElement(p.previous) + ".tar.gz");
  }
  // What GitHub offers now, installed or on its way, whether or not a slot has asked for it yet.
  for (const auto& [key, entry] : cache) {
    if (entry.dl.Filename.empty()) continue;
    keepArchives.insert(entry.dl.Filename);
    if (auto name = detail::distName(entry.dl.Filename)) {
      keep.insert(joinPath({dataDir.string(), "dist", *name}));
    }
  }
  {
    // Taken while mu is held, so code that holds useMu must not wait for mu, or the two could
    // block each other.
    std::lock_guard lock(useMu);
    for (const auto& [slot, dir] : inUse)
      keep.insert(dir);
  }
  const base::Time t = now();
  for (auto it = lastDist.begin(); it != lastDist.end();) {
    if (t.Sub(it->second) < distGracePeriod) {
      keep.insert(detail::cleanPath(it->first));
      ++it;
    } else {
      it = lastDist.erase(it);
    }
  }
  // What an install under way has written: its download, its unpacked tree.
  auto installs = [&](const std::string& p) {
    // With no install running, names with a leading dot get no protection, so temporary files left
    // by an interrupted install are removed here.
    if (!installing) return false;
    const std::string name = lastElement(p);
    auto dist = detail::distName(installing->Filename);
    return name.starts_with(".") || name == installing->Filename || (dist && name == *dist);
  };
  Error distErr = removeEntries(joinPath({dataDir.string(), "dist"}), [&](const std::string& p) {
    return !keep.contains(p) && !installs(p);
  });
  Error dlErr = removeEntries(joinPath({dataDir.string(), "downloads"}), [&](const std::string& p) {
    return !keepArchives.contains(lastElement(p)) && !installs(p);
  });
  // Both folders are swept before either error is returned, so trouble in dist does not leave old
  // archives behind.
  Error err = base::Join({distErr, dlErr});
  if (err) return Fail(err);
  return {};
}

}  // namespace skeldrin::runner
