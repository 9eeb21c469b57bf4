/*
 * Keeps a host name and an HTTP service registered on the local network by running a dns-sd
 * process and reading its output. Run is the outer loop: it gets the LAN address, calls
 * registerName with one candidate name and decides from the outcome whether to move to the next
 * name, wait or start again. registerName lives as long as one process and ends on cancellation,
 * an address change, a conflict or a failure. The current name, the last error and the flags that
 * suppress repeated events are shared with other threads under mu_, while events are emitted
 * outside that lock.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <string>
#include <utility>

#include "internal/base/hostport.h"
#include "internal/base/strings.h"
#include "internal/bonjour/bonjour.h"
#include "internal/bonjour/detail.h"

namespace skeldrin::bonjour {

using base::Error;
using base::Errorf;
using base::Fail;
using namespace std::chrono_literals;

namespace detail {

const Error errNotReply("not a registration reply");

// Splits one output line into kind, name and result. "Got a reply for record b.local: Name now
// registered and active" gives a record named b.local with ok set. Other lines, such as the tool's
// banner, return errNotReply, and registerName skips them.
base::Result<reply> parseReply(std::string_view line) {
  constexpr std::string_view marker = "Got a reply for ";
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return Fail(errNotReply);
  std::string_view rest = line.substr(at + marker.size());
  reply r;
  if (rest.starts_with("record ")) {
    r.record = true;
    rest.remove_prefix(7);
  } else if (rest.starts_with("service ")) {
    rest.remove_prefix(8);
  } else {
    return Fail(errNotReply);
  }
  // The last ": " is used, so a service name that itself contains one stays whole.
  size_t sep = rest.rfind(": ");
  if (sep == std::string_view::npos) return Fail(errNotReply);
  r.name = std::string(rest.substr(0, sep));
  r.result = std::string(fleet::TrimSpace(rest.substr(sep + 2)));
  r.ok = r.result.find("registered and active") != std::string::npos;
  r.conflict = base::ASCIILower(r.result).find("name in use") != std::string::npos;
  return r;
}

// Doubles from 2s: attempt 2 waits 4s, attempt 8 waits 256s, and attempt 9 would be 512s but is
// held at 5 minutes. Returning early above 9 keeps the shift from overflowing on a large count.
base::Duration defaultBackoff(int attempt) {
  constexpr base::Duration maxWait = 5min;
  if (attempt <= 1) return 2s;
  if (attempt > 9) return maxWait;
  return std::min<base::Duration>(base::Duration(2s) * (int64_t{1} << (attempt - 1)), maxWait);
}

}  // namespace detail

namespace {

// Fills in the callbacks that the rest of the class calls without checking. OnEvent may stay
// empty, because emit then writes to the log.
Options withDefaults(Options o) {
  if (o.ServiceName.empty()) o.ServiceName = "Skeldrin";
  if (!o.Run) o.Run = ExecRunner(ToolPath());
  if (!o.PrimaryIP) o.PrimaryIP = PrimaryIPv4;
  if (o.PollEvery <= base::Duration::zero()) o.PollEvery = 30s;
  if (!o.Backoff) o.Backoff = detail::defaultBackoff;
  return o;
}

std::string joinLines(const std::deque<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += " | ";
    out += l;
  }
  return out;
}

}  // namespace

Advertiser::Advertiser(Options opts) : opts_(withDefaults(std::move(opts))) {}

std::unique_ptr<Advertiser> New(Options opts) {
  return std::make_unique<Advertiser>(std::move(opts));
}

std::string Advertiser::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

std::string Advertiser::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Names in the order they are tried: base "b" gives b.local, b-2.local, b-3.local and so on,
// MaxNames in total.
std::vector<std::string> Advertiser::Candidates() const {
  std::vector<std::string> out;
  out.reserve(MaxNames);
  out.push_back(opts_.Base + ".local");
  for (int i = 1; i < MaxNames; ++i)
    out.push_back(fmt::format("{}-{}.local", opts_.Base, i + 1));
  return out;
}

void Advertiser::setName(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}

// Err() gets the newest text on every call, but an event is emitted only when the error differs
// from the last one posted. The comparison leaves out the retry time, so a growing wait does not
// make the same failure look new.
void Advertiser::fail(const Error& err, std::optional<base::Duration> retryIn) {
  std::string text = err.Text();
  if (retryIn) text += "; retrying in " + base::FormatDuration(*retryIn);
  {
    std::lock_guard lock(mu_);
    err_ = text;
    if (posted_ == err.Text()) return;
    posted_ = err.Text();
  }
  // Emitted after the lock is released, so a callback may call Name() or Err() without
  // deadlocking.
  emit(fleet::EventKind::Error, "bonjour: " + text);
}

void Advertiser::emit(fleet::EventKind kind, const std::string& message) {
  if (opts_.OnEvent) {
    opts_.OnEvent(kind, message);
    return;
  }
  base::Level level = base::Level::Info;
  if (kind == fleet::EventKind::Error) level = base::Level::Error;
  if (kind == fleet::EventKind::Warning) level = base::Level::Warn;
  opts_.Log.Log(level, message, {{"component", "bonjour"}});
}

// Returns only once ctx is done. The attempt count goes back to zero only on an address change,
// not on a successful registration, so a tool that registers and then dies still meets growing
// waits.
base::Status Advertiser::Run(const base::Context& ctx) {
  const std::vector<std::string> names = Candidates();
  int attempt = 0;
  size_t idx = 0;
  while (true) {
    if (ctx.Done()) {
      setName("");
      return {};
    }
    auto ip = opts_.PrimaryIP();
    if (!ip) {
      fail(Errorf("cannot advertise {}: {}", names[idx], ip.error()));
      // A missing address counts as an attempt but waits PollEvery rather than the back-off.
      ++attempt;
      base::Sleep(ctx, opts_.PollEvery);
      continue;
    }
    ended e = registerName(ctx, names[idx], *ip);
    switch (e.out) {
      case outcome::stopped:
        break;
      case outcome::ipChanged:
        attempt = 0;
        break;
      case outcome::conflict:
        setName("");
        if (idx + 1 < names.size()) {
          bool warn = false;
          {
            // A name that stays in use is met again on every round, for as long as it stays:
            // the first warning of the series says all there is to say.
            std::lock_guard lock(mu_);
            warn = !conflictWarned_;
            conflictWarned_ = true;
          }
          if (warn) {
            emit(fleet::EventKind::Warning,
                 fmt::format("{} is already in use on this network (another computer running "
                             "Skeldrin?); trying {}",
                             names[idx], names[idx + 1]));
          }
          ++idx;
          break;
        }
        fail(
            Errorf("every name from {} to {} is in use on this network; set bonjourName in the "
                   "config to a unique name",
                   names.front(), names.back()));
        ++attempt;
        base::Sleep(ctx, opts_.Backoff(attempt));
        // After the last candidate the round starts over at the first name, which may be free by
        // now.
        idx = 0;
        break;
      case outcome::failed: {
        setName("");
        ++attempt;
        base::Duration wait = opts_.Backoff(attempt);
        fail(Errorf("advertise {}: {}", names[idx], e.err), wait);
        base::Sleep(ctx, wait);
        break;
      }
    }
  }
}

// Runs one process for one name and address, and reports why the registration ended. Once the
// process has started, every way out of the loop leads through the shutdown steps at the bottom.
Advertiser::ended Advertiser::registerName(const base::Context& ctx, const std::string& host,
                                           const std::string& ip) {
  auto [rctx, cancel] = base::Context::WithCancel(ctx);
  const std::string port = std::to_string(opts_.Port);
  auto started =
      opts_.Run(rctx, {"-P", opts_.ServiceName, "_http._tcp", "local", port, host, ip, "path=/"});
  if (!started) {
    cancel();
    return {outcome::failed, started.error()};
  }
  Process& proc = **started;
  fleet::LineStream& lines = proc.Lines();

  std::deque<std::string> last;  // the newest 3 lines, for messages
  // The deadline carries over from line to line, so a tool that prints constantly cannot put off
  // the address check.
  auto nextTick = std::chrono::steady_clock::now() + opts_.PollEvery;
  ended result{outcome::stopped, {}};
  while (true) {
    auto [tick, stopTick] = base::Context::WithDeadline(ctx, nextTick);
    std::optional<std::string> line = lines.Next(tick);
    // Read before stopTick(), since cancelling tick would make it look expired when the output had
    // really ended.
    const bool ticked = !line && tick.Done();
    stopTick();
    if (!line) {
      // Checked before ticked, because tick derives from ctx and is done as well when ctx is
      // cancelled.
      if (ctx.Done()) {
        result = {outcome::stopped, {}};
        break;
      }
      if (ticked) {
        nextTick = std::chrono::steady_clock::now() + opts_.PollEvery;
        auto now = opts_.PrimaryIP();
        if (!now) {
          result = {outcome::failed, Errorf("LAN address lost: {}", now.error())};
          break;
        }
        if (*now != ip) {
          emit(fleet::EventKind::Network,
               fmt::format("LAN address changed from {} to {}; re-registering {}", ip, *now, host));
          result = {outcome::ipChanged, {}};
          break;
        }
        continue;
      }
      // The tool ended.
      Error exitErr = proc.Wait();
      if (!exitErr) exitErr = Error("exit status 0");
      result = {outcome::failed,
                Errorf("dns-sd exited: {} (last output: {})", exitErr, joinLines(last))};
      break;
    }

    last.emplace_back(fleet::TrimSpace(*line));
    if (last.size() > 3) last.pop_front();
    auto r = detail::parseReply(*line);
    if (!r) continue;
    if (r->record && r->conflict) {
      result = {outcome::conflict, {}};
      break;
    }
    if (r->ok) {
      if (r->record) {
        bool again = false;
        {
          std::lock_guard lock(mu_);
          name_ = host;
          // Taken before err_ is cleared. Emptying posted_ and conflictWarned_ lets the same
          // failure or conflict be posted again if it returns later.
          again = !err_.empty();
          err_.clear();
          posted_.clear();
          conflictWarned_ = false;
        }
        // The failures that repeated went unposted: "again" tells the list that they are over.
        emit(fleet::EventKind::Network,
             fmt::format("dashboard advertised {}at http://{} at {}", again ? "again " : "",
                         base::JoinHostPort(host, port), ip));
      }
      continue;
    }
    // The tool renames a conflicting service by itself.
    if (r->conflict) continue;
    result = {outcome::failed, Errorf("mDNSResponder rejected {}: {}", r->name, r->result)};
    break;
  }

  // The order matters: cancel() tells the tool to end, without which the unbounded drain could
  // block for ever, and Wait() then collects the process before another is started. After an exit
  // seen above, this is the second Wait() on the same process.
  cancel();
  while (lines.Next()) {
  }
  proc.Wait();
  return result;
}

}  // namespace skeldrin::bonjour
