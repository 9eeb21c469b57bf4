// status, drain and resume: clients of a running daemon's HTTP API.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <thread>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/lan.h"
#include "cmd/skeldrin/output.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/hostport.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/fleet/status_json.h"
#include "internal/httpclient/httpclient.h"

namespace skeldrin::cmd {

base::Duration drainPollInterval = std::chrono::seconds(2);

const base::Error errDrainTimeout("timed out waiting for the fleet to drain");

namespace {

constexpr size_t kStatusErrorBodyLimit = 512;
constexpr size_t kModeBodyLimit = 4096;

// A base given as host:port, as the daemon's listen address reads, is an http URL.
std::string joinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  const std::string_view scheme = base.find("://") == std::string_view::npos ? "http://" : "";
  return std::string(scheme) + std::string(base) + std::string(path);
}

// "16 MiB", or the bytes of a limit that is not a whole number of MiB.
std::string sizeText(size_t bytes) {
  if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

std::string trimmed(std::string_view s) {
  return std::string(fleet::TrimSpace(s));
}

// Where the daemon of this computer's config answers (config::LocalURL); the default address
// without a config to read. A config in a folder others could change names no address to trust.
base::Result<std::string> configuredURL() {
  auto path = config::DefaultPath();
  if (!path) return std::string(defaultURL);
  if (auto ok = config::CheckDir(*path, false); !ok) return base::Fail(ok.error());
  auto data = config::ReadFile(*path);
  if (!data) return std::string(defaultURL);
  auto cfg = config::Decode(*data, *path);
  if (!cfg) return std::string(defaultURL);
  return config::LocalURL(cfg->Listen, cfg->LANDashboard).value_or(defaultURL);
}

// The --url flag of the client commands.
std::string* urlFlag(FlagSet& fs) {
  // Without --url the config is read (baseURL): no fixed default to show.
  return fs.String("url", "",
                   fmt::format("base URL of a running skeldrin (default: where the config's "
                               "listen address answers, else {})",
                               defaultURL));
}

// The daemon to ask: --url when given, else the one the config names.
base::Result<std::string> baseURL(const FlagSet& fs, const std::string& url) {
  if (fs.Given("url")) return url;
  return configuredURL();
}

}  // namespace

base::Result<httpclient::Response> exchange(httpclient::Client& http, httpclient::Request req,
                                            const answerBound& bound) {
  req.readHeaders.push_back("Content-Length");
  req.sinkSeesHead = true;
  bool tooLarge = false;
  req.sink = [&](httpclient::Response& r, std::string_view data) -> base::Result<httpclient::Read> {
    // Whatever its status, an answer that says it is past the bound is refused before any of
    // it is read.
    if (r.body.empty() && r.DeclaresMoreThan(bound.whole)) {
      tooLarge = true;
      return httpclient::Read::Enough;
    }
    const bool wanted = r.status == bound.want;
    // One byte past the bound tells an answer that is too large.
    const size_t max = wanted ? bound.whole + 1 : bound.message;
    const size_t take = std::min(data.size(), max - std::min(max, r.body.size()));
    r.body.append(data.substr(0, take));
    if (wanted && r.body.size() > bound.whole) tooLarge = true;
    if (take < data.size() || r.body.size() >= max) return httpclient::Read::Enough;
    return httpclient::Read::More;
  };
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), bound.deadline);
  auto resp = http.Do(ctx, req);
  cancel();
  if (tooLarge) {
    return base::Fail(base::Errorf("{} {}: the answer is larger than {}", req.method, req.url,
                                   sizeText(bound.whole)));
  }
  if (!resp) {
    return base::Fail(base::Errorf("{} {} (is `skeldrin serve` running?): {}", req.method, req.url,
                                   resp.error()));
  }
  return resp;
}

base::Result<fleet::Status> fetchStatus(httpclient::Client& http, std::string_view baseURL,
                                        size_t bodyLimit, base::Duration deadline) {
  std::string url = joinURL(baseURL, "/api/status");
  if (auto ok = httpclient::ParseURL(url, httpclient::Schemes::Any); !ok) {
    return base::Fail(base::Errorf("build request for {}: {}", url, ok.error()));
  }
  httpclient::Request req;
  req.url = url;
  auto resp = exchange(http, req,
                       {.want = 200,
                        .whole = bodyLimit,
                        .message = kStatusErrorBodyLimit,
                        .deadline = std::min(deadline, kAnswerDeadline)});
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    // A body that breaks off still tells what it got so far.
    return base::Fail(
        base::Errorf("GET {}: HTTP {}: {}", url, resp->status, shown(trimmed(resp->body))));
  }
  if (resp->bodyErr) return base::Fail(base::Errorf("decode {}: {}", url, resp->bodyErr));
  auto st = fleet::ParseStatus(resp->body, bodyLimit);
  if (!st) return base::Fail(base::Errorf("decode {}: {}", url, st.error()));
  return std::move(*st);
}

base::Result<std::string> postMode(httpclient::Client& http, std::string_view baseURL,
                                   std::string_view path, base::Duration deadline) {
  std::string url = joinURL(baseURL, path);
  if (auto ok = httpclient::ParseURL(url, httpclient::Schemes::Any); !ok) {
    return base::Fail(base::Errorf("build request for {}: {}", url, ok.error()));
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"X-Skeldrin-Request", "cli"}};
  auto resp = exchange(http, req,
                       {.want = 202,
                        .whole = kModeBodyLimit,
                        .message = kModeBodyLimit,
                        .deadline = std::min(deadline, kAnswerDeadline)});
  if (!resp) return base::Fail(resp.error());
  if (resp->bodyErr) {
    return base::Fail(base::Errorf("read response from {}: {}", url, resp->bodyErr));
  }
  std::string body = shown(trimmed(resp->body));
  if (resp->status != 202)
    return base::Fail(base::Errorf("POST {}: HTTP {}: {}", url, resp->status, body));

  // The mode answer: {"ok":true,"mode":"draining"}. Only its first JSON value counts.
  bool ok = false;
  std::string mode;
  base::Error decodeErr;
  auto answer = base::ReadJSON(
      resp->body, {.maxBytes = base::JSONBytes(kModeBodyLimit), .firstValueOnly = true});
  if (!answer) {
    decodeErr = answer.error();
  } else if (answer->is_object()) {
    if (auto it = answer->find("ok"); it != answer->end() && !it->is_null()) {
      if (it->is_boolean()) {
        ok = it->get<bool>();
      } else {
        decodeErr = base::Errorf("ok: want boolean, got {}", it->type_name());
      }
    }
    if (auto it = answer->find("mode"); it != answer->end() && !it->is_null()) {
      if (it->is_string()) {
        mode = it->get<std::string>();
      } else if (!decodeErr) {
        decodeErr = base::Errorf("mode: want string, got {}", it->type_name());
      }
    }
  } else if (!answer->is_null()) {
    decodeErr = base::Errorf("want object, got {}", answer->type_name());
  }
  if (decodeErr) return base::Fail(base::Errorf("decode response from {}: {}", url, decodeErr));
  if (!ok || mode.empty())
    return base::Fail(base::Errorf("POST {}: unexpected response {}", url, body));
  return mode;
}

std::string ago(base::Time t, base::Time now) {
  if (t.IsZero()) return "-";
  base::Duration d = now.Sub(t);
  d -= d % std::chrono::seconds(1);  // toward zero
  return base::FormatDuration(d);
}

std::string capacityLine(const fleet::CapacityStatus& c) {
  std::string line = fmt::format(
      "capacity: running {} of {} configured slots; this computer supports {} (limited by {}; {} "
      "RAM, {} P-cores, {} of {} disk free)",
      c.EffectiveSlots, c.ConfiguredSlots, c.MaxSlots, shown(c.LimitedBy),
      capacity::FormatGiB(c.Host.MemoryBytes), c.Host.PerformanceCores,
      capacity::FormatGB(c.Host.DiskFreeBytes), capacity::FormatGB(c.Host.DiskTotalBytes));
  if (c.Overcommit) line += " [overcommit]";
  return line;
}

namespace {

size_t displayWidth(std::string_view s) {
  // Code points, so a name with accents lines up like one without.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// Columns padded to their widest cell plus two blanks; the last column is left as it is.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], displayWidth(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] + 2 - displayWidth(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace

base::Status printStatus(std::ostream& out, const fleet::Status& st, base::Time now,
                         std::string_view reached) {
  // Every text of the document is the daemon's to choose, a job name included: none of it
  // reaches the terminal unescaped.
  std::string head = fmt::format("skeldrin {} on {} (up {})  mode {}\n", shown(st.Version),
                                 shown(st.Host), ago(st.StartedAt, now), st.Mode);
  const auto& sum = st.Summary;
  head += fmt::format(
      "slots {}  idle {}  busy {}  unhealthy {}  |  runs queued {} running {}  |  jobs {}  "
      "failures {}\n",
      sum.Slots, sum.Idle, sum.Busy, sum.Unhealthy, sum.QueuedRuns, sum.RunningRuns,
      sum.JobsCompleted, sum.Failures);
  if (!st.DashboardURL.empty()) {
    // A LAN address may need an mDNS resolver; the one this command reached opens from here.
    const std::string here = st.LANURLs.empty() || reached.empty() ? "" : joinURL(reached, "");
    head += fmt::format("dashboard {}\n", dashboardURLs(shown(st.DashboardURL), shown(here)));
  }
  if (!st.LANError.empty()) head += fmt::format("LAN warning: {}\n", shown(st.LANError));
  // Neither LAN addresses nor a reason why: the config keeps the dashboard to this computer.
  if (!st.DashboardURL.empty() && st.LANURLs.empty() && st.LANError.empty()) {
    head += fmt::format(
        "LAN off: only this computer opens the dashboard; `{}` opens it to other devices\n",
        base::ShellCommand({"skeldrin", "setup", "--force", "--localhost-only=false"}));
  }
  head += capacityLine(st.Capacity) + "\n";
  for (const auto& w : st.Capacity.Warnings)
    head += fmt::format("capacity warning: {}\n", shown(w));
  // One private target says nothing the summary does not.
  bool showTargets = !(st.Targets.size() == 1 && !st.Targets[0].Public);
  if (showTargets) {
    for (const auto& t : st.Targets) {
      head += fmt::format("target {}  idle {}  busy {}  queued {}", shown(t.Target), t.Idle, t.Busy,
                          t.Queued);
      if (t.Public) head += "  public (check " + shown(t.PublicCheck) + ")";
      if (!t.LastError.empty()) head += "  error: " + shown(t.LastError);
      head += '\n';
    }
  }
  head += '\n';
  (void)writeAll(out, head);

  std::vector<std::vector<std::string>> rows;
  rows.push_back({"SLOT", "STATE", "FOR", "PID", "JOBS", "FAILS", "DETAIL"});
  // Each cell is cut: the table pads every row to its widest, so one long name would be
  // printed once per row.
  const auto cut = [](std::string text) {
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
  };
  for (const auto& s : st.Slots) {
    std::string detail = shown(s.CurrentJob);
    if (detail.empty() && !s.LastError.empty()) detail = "error: " + shown(s.LastError);
    detail = cut(std::move(detail));
    rows.push_back({cut(shown(s.Name)), std::string(fleet::ToString(s.State)),
                    ago(s.StateSince, now), s.PID > 0 ? std::to_string(s.PID) : "-",
                    std::to_string(s.JobsCompleted), std::to_string(s.Failures), detail});
  }
  if (auto ok = writeAll(out, alignColumns(rows)); !ok) {
    return base::Fail(base::Errorf("write status: {}", ok.error()));
  }

  std::string tail;
  for (const auto& p : st.Pools) {
    if (!p.PollError.empty())
      tail += fmt::format("\npool {}: poll error: {}\n", shown(p.Target), shown(p.PollError));
  }
  if (!tail.empty()) (void)writeAll(out, tail);
  return {};
}

base::Status runStatus(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("status", err);
  std::string* url = urlFlag(fs);
  if (auto ok = parseFlags(fs, args); !ok) return ok;
  auto asked = baseURL(fs, *url);
  if (!asked) return base::Fail(asked.error());
  *url = std::move(*asked);
  httpclient::Client http;
  auto st = fetchStatus(http, *url);
  if (!st) return base::Fail(st.error());
  return printStatus(out, *st, base::Time::Now(), *url);
}

base::Status runDrain(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("drain", err);
  std::string* url = urlFlag(fs);
  bool* wait = fs.Switch("wait", "wait until every busy runner has finished (mode drained)");
  base::Duration* timeout = fs.Duration("timeout", std::chrono::minutes(30),
                                        "with --wait, give up (exit 1) after this long");
  if (auto ok = parseFlags(fs, args); !ok) return ok;
  if (timeout->count() <= 0) {
    return base::Fail(base::Errorf("{}: drain: --timeout must be positive", errUsage));
  }
  auto asked = baseURL(fs, *url);
  if (!asked) return base::Fail(asked.error());
  *url = std::move(*asked);
  // One deadline for the whole wait: no read of the daemon outlasts it.
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<base::Duration>(deadline - std::chrono::steady_clock::now());
  };
  std::optional<int64_t> busy;  // as the last status read said
  const auto timedOut = [&] {
    const std::string running = busy ? fmt::format(" ({} jobs still running)", *busy) : "";
    return base::Fail(
        base::Errorf("{} after {}{}", errDrainTimeout, base::FormatDuration(*timeout), running));
  };
  httpclient::Client http;
  auto mode = postMode(http, *url, "/api/drain", *wait ? left() : kAnswerDeadline);
  if (!mode && *wait && left() <= base::Duration::zero()) return timedOut();
  if (!mode) return base::Fail(mode.error());
  (void)writeAll(out, fmt::format("fleet is {}\n", shown(*mode)));
  if (!*wait || *mode == fleet::ToString(fleet::Mode::Drained)) return {};

  while (true) {
    if (left() <= base::Duration::zero()) return timedOut();
    auto st = fetchStatus(http, *url, kStatusBodyLimit, left());
    if (!st && left() <= base::Duration::zero()) return timedOut();
    if (!st) return base::Fail(base::Errorf("wait for drain: {}", st.error()));
    busy = st->Summary.Busy;
    switch (st->Mode) {
      case fleet::Mode::Drained:
        (void)writeAll(out, "fleet is drained; safe to update\n");
        return {};
      case fleet::Mode::Draining:
        if (drainPollInterval > left()) return timedOut();
        std::this_thread::sleep_for(drainPollInterval);
        break;
      default:
        return base::Fail(base::Errorf("wait for drain: fleet is {} (resumed elsewhere?)",
                                       base::Quote(fleet::ToString(st->Mode))));
    }
  }
}

base::Status runResume(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("resume", err);
  std::string* url = urlFlag(fs);
  if (auto ok = parseFlags(fs, args); !ok) return ok;
  auto asked = baseURL(fs, *url);
  if (!asked) return base::Fail(asked.error());
  *url = std::move(*asked);
  httpclient::Client http;
  auto mode = postMode(http, *url, "/api/resume");
  if (!mode) return base::Fail(mode.error());
  (void)writeAll(out, fmt::format("fleet is {}\n", shown(*mode)));
  return {};
}

}  // namespace skeldrin::cmd
