#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/fleet/interfaces.h"

namespace skeldrin::runner {

// Output lines waiting for the reader of Lines.
inline constexpr size_t linesBuffer = 256;
// Longest output line, its line feed included; the read buffer starts at 64 KiB.
inline constexpr size_t maxLineBytes = 1048576;
// How long Stop waits after its kill signal.
inline constexpr base::Duration killWaitLimit = std::chrono::seconds(10);
// How long the output may stay open after the runner's exit before it is no longer read.
inline constexpr base::Duration leftoverOutputWait = std::chrono::seconds(5);

// What the runner's process for a job is called: one in a runner's group means it runs a job.
inline constexpr std::string_view kJobWorker = "Runner.Worker";

// The variable that carries the just-in-time configuration to the runner.
inline constexpr std::string_view kJITConfigEnv = "ACTIONS_RUNNER_INPUT_JITCONFIG";

// Starts runners as leaders of their own process group, with a cleaned environment and the
// configuration in ACTIONS_RUNNER_INPUT_JITCONFIG, standard input from /dev/null and both output
// streams appending to one file ("<slot>.out" beside the slot folder), followed as lines. A record
// of the group ("<slot>.pgid" beside the slot folder) lives while the group may be alive, so that
// a later daemon can reap it or watch it finish its job.
class ExecLauncher : public fleet::Launcher {
 public:
  // The file to run inside the slot folder; empty means "run.sh".
  std::string Script;

  base::Result<std::shared_ptr<fleet::Process>> Start(const base::Context& ctx,
                                                      const std::string& dir,
                                                      const std::string& encodedConfig) override;
};

}  // namespace skeldrin::runner
