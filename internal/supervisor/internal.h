#pragma once

// Plain helpers of the supervisor, shared by its files and its tests.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/sentences.h"

namespace skeldrin::supervisor {

// Tells what a step of the stop waits on once it has lasted `after` (a warning with "on", the
// attributes and "after"), and, when such a step ends, how long it took: a stop that runs long
// says why while it does. A step that ends sooner logs nothing.
class longWait {
 public:
  // more: attributes known only when it tells (what the step waits on by then).
  longWait(const base::Logger& log, std::string what, std::vector<base::Attr> attrs,
           base::Duration after, std::function<std::vector<base::Attr>()> more = {});
  ~longWait();
  longWait(const longWait&) = delete;
  longWait& operator=(const longWait&) = delete;

 private:
  std::vector<base::Attr> attrsWith(base::Attr last) const;

  const base::Logger& log_;
  const std::string what_;
  const std::vector<base::Attr> attrs_;
  const std::function<std::vector<base::Attr>()> more_;
  const base::SteadyTime start_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool told_ = false;   // guarded by mu_
  std::jthread watch_;  // last: it uses the members above
};

// The newest line of the tail that is not blank, trimmed; empty when there is none.
std::string lastLine(const std::vector<std::string>& tail);

// n random bytes as 2n lower-case hex digits.
base::Result<std::string> randomHex(size_t n);

// The drain mode kept in state.json: Active when the file is absent.
base::Result<fleet::Mode> loadState(const std::filesystem::path& path);
// Writes the mode atomically (temporary file in the same folder, then a rename).
base::Status saveState(const std::filesystem::path& path, fleet::Mode mode);

// The poll period: the configured interval, stretched for many targets and repositories.
base::Duration pollIntervalFor(const config::Config& cfg);

// True when err is or wraps a GitHub answer with this HTTP status.
bool hasStatus(const base::Error& err, int status);

// The poll loop's schedule: a tick falls due every period from the start, and the ticks that
// fell due while a pass overran fold into one that is due at once. Given the next tick and the
// time now, answers how long to wait for it and the tick after it.
std::pair<base::Duration, base::SteadyTime> nextTick(base::SteadyTime next, base::SteadyTime now,
                                                     base::Duration period);

}  // namespace skeldrin::supervisor
