#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/line_stream.h"

namespace skeldrin::fleet {

// The GitHub operations the fleet needs. Failures where GitHub answered carry an APIError.
// Every operation returns promptly with an error once ctx ends.
class GitHub {
 public:
  virtual ~GitHub() = default;
  // A registration that no longer exists counts as removed.
  virtual base::Status DeleteRunner(const base::Context& ctx, const Target& target,
                                    int64_t runnerID) = 0;
  virtual base::Result<JITConfig> GenerateJITConfig(const base::Context& ctx, const Target& target,
                                                    const JITRequest& req) = 0;
  virtual base::Result<ActiveRuns> ListActiveRuns(const base::Context& ctx,
                                                  const std::string& owner,
                                                  const std::string& repo) = 0;
  virtual base::Result<RunnerList> ListRunners(const base::Context& ctx, const Target& target) = 0;
  virtual base::Result<Download> RunnerDownload(const base::Context& ctx, const Target& target,
                                                const std::string& os, const std::string& arch) = 0;
};

// What ReapOrphans did: one note per leftover handled, and what could not be examined.
struct Reaped {
  std::vector<std::string> Notes;
  base::Error Err;
  // Slots whose runner was kept running: it runs a job.
  std::vector<std::string> Kept;
};

// The on-disk runner workspace.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual base::Status CleanSlot(const std::string& slot) = 0;
  virtual base::Result<Dist> EnsureDist(const base::Context& ctx, const Target& target) = 0;
  // A fresh copy of the distribution for the slot; the result is where the runner starts.
  virtual base::Result<std::string> PrepareSlot(const std::string& distDir,
                                                const std::string& slot) = 0;
  virtual Reaped ReapOrphans() = 0;
  // ReapOrphans, except that a live runner left in a slot that busy answers true for runs a job:
  // it is kept with its record and its slot named in Kept, for OrphanRunning and ReapOrphan.
  virtual Reaped ReapIdleOrphans(const std::function<bool(const std::string& slot)>& busy) {
    (void)busy;
    return ReapOrphans();
  }
  // Whether the runner an earlier daemon left in the slot still runs.
  virtual bool OrphanRunning(const std::string& /*slot*/) { return false; }
  // The file the runner an earlier daemon left in the slot writes its lines to; "" when none.
  virtual std::string OrphanOutput(const std::string& /*slot*/) { return ""; }
  // Whether that runner's group holds a job's worker process: it runs a job, whatever GitHub says.
  virtual bool OrphanWorking(const std::string& /*slot*/) { return false; }
  // Kills what is left of the runner an earlier daemon left in the slot and removes its record.
  virtual Reaped ReapOrphan(const std::string& /*slot*/) { return {}; }
  // Bytes of old slot copies set aside and not yet removed: free disk in a moment.
  virtual uint64_t FreeingBytes() { return 0; }
  // What became of what EnsureDist handed out: a runner from it came up (it listens for jobs),
  // so it is known to work and what it replaced may go; a runner from it did not come up (its
  // start failed, or it ended first; why says how); or no runner was started from it. The
  // result is a warning to show, or "".
  virtual std::string RunnerCameUp(const std::string& /*distDir*/) { return ""; }
  virtual std::string RunnerFailed(const std::string& /*distDir*/, const std::string& /*why*/) {
    return "";
  }
  virtual void DistUnused(const std::string& /*distDir*/) {}
  // A runner from distDir took a job.
  virtual void RunnerRanJob(const std::string& /*distDir*/) {}
  // The slot's next copy of distDir, made ahead while its runner works: PrepareSlot takes it in
  // place of a copy when asked for the same distribution. DropSpare throws it away.
  virtual base::Status PrepareSpare(const std::string& /*distDir*/, const std::string& /*slot*/) {
    return {};
  }
  virtual void DropSpare(const std::string& /*slot*/) {}
  // The disk a copy of distDir takes.
  virtual uint64_t CopyBytes(const std::string& /*distDir*/) { return 0; }
};

// How a runner process ended: its exit code (-1 for a death by signal) and a failure to wait.
struct Exit {
  int Code = 0;
  base::Error Err;
};

// One running runner.
class Process {
 public:
  virtual ~Process() = default;
  // Every output line in order, without line ends; closed when the output ends. The reader must
  // keep reading, or the runner's writes block once the stream is full.
  virtual std::shared_ptr<LineStream> Lines() = 0;
  virtual int64_t PID() const = 0;
  // Asks the runner to stop, waits up to grace, then kills it.
  virtual base::Status Stop(base::Duration grace) = 0;
  // Blocks until the process has ended. May be called any number of times.
  virtual Exit Wait() = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the runner in dir with the encoded just-in-time configuration.
  virtual base::Result<std::shared_ptr<Process>> Start(const base::Context& ctx,
                                                       const std::string& dir,
                                                       const std::string& encodedConfig) = 0;
};

// What the HTTP API sees of the supervisor.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // The mode after the request.
  virtual base::Result<fleet::Mode> Drain() = 0;
  // Fails with ErrUnknownSlot, ErrSlotBusy or ErrSlotProvisioning wrapped with the slot's name.
  virtual base::Status Recycle(const std::string& slot, bool force) = 0;
  virtual base::Status Resume() = 0;
  virtual fleet::Status Status() = 0;
  // A drain that a command holds for a moment (the process holder on this machine): no new
  // runners until it is released, its holder is gone or its lease lapses unrenewed. Never kept
  // across a restart, and apart from Drain's, which Release leaves as it is. Takes or renews.
  virtual base::Result<fleet::Mode> Hold(int64_t holder) {
    (void)holder;
    return base::Fail(base::Error("holding the fleet is not supported"));
  }
  virtual base::Result<fleet::Mode> Release(int64_t holder) {
    (void)holder;
    return base::Fail(base::Error("holding the fleet is not supported"));
  }
};

}  // namespace skeldrin::fleet
