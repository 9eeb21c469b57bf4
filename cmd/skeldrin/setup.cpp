// setup: turns a few flags into a validated config.json, stores the GitHub token in the vault and
// checks the token against every target before the daemon ever starts.

#include "cmd/skeldrin/setup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <istream>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <sstream>

#include "cmd/skeldrin/output.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/github/client.h"
#include "internal/launchd/launchd.h"
#include "internal/redact/redact.h"

namespace skeldrin::cmd {

namespace {

capacity::System systemProbe;

void print(std::ostream& out, std::string_view s) {
  // The work is done whether or not anyone reads about it.
  (void)writeAll(out, s);
}

// setup's switches; every other flag takes a value.
const std::set<std::string, std::less<>> kSwitches = {
    "token-from-gh", "token-stdin", "force", "allow-public-repos", "localhost-only", "overcommit"};

// The --target values and the pieces of the --targets values in command-line order. The flag
// set keeps each flag's values apart, so walk the already parsed arguments once more to
// interleave them the way they were given.
std::vector<std::string> rawTargets(const Args& args) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    ++i;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (kSwitches.contains(name)) continue;
    if (!hasValue) {
      if (i >= args.size()) break;
      value = args[i++];
    }
    if (name == "target") {
      out.emplace_back(value);
    } else if (name == "targets") {
      size_t start = 0;
      while (true) {
        size_t comma = value.find(',', start);
        out.emplace_back(value.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  return out;
}

base::Error usage(const base::Error& err) {
  return base::Errorf("{}: setup: {}", errUsage, err.Text());
}

// An error that quotes the token keeps its text with the token masked, and nothing else.
base::Error scrubToken(const base::Error& err, std::string_view token) {
  if (!err || token.empty() || err.Text().find(token) == std::string::npos) return err;
  return base::Error(redact::Secret(err.Text(), token));
}

// The status command that reaches a daemon listening on listen: the client's default address
// needs no --url; any other names the address, an unspecified host as this machine's loopback.
std::string statusCommand(std::string_view listen) {
  const auto url = config::LocalURL(listen, std::nullopt);
  if (!url || *url == defaultURL) return "skeldrin status";
  return "skeldrin status --url " + base::ShellWord(*url);
}

// What workflows name to reach the pools' runners: the first private pool's labels, and the
// first public pool's with the label its runners also carry.
std::string runsOn(std::span<const config::Pool> pools) {
  const auto first = [&](bool isPublic) -> const config::Pool* {
    const auto p = std::ranges::find_if(
        pools, [&](const config::Pool& p) { return (p.Trust() == "public") == isPublic; });
    return p == pools.end() ? nullptr : &*p;
  };
  const auto line = [](std::span<const std::string> labels, bool isPublic) {
    return fmt::format(
        "runs-on: [{}]",
        fmt::join(publicguard::Labels(config::RunsOnLabels(labels), isPublic), ", "));
  };
  const config::Pool* priv = first(false);
  const config::Pool* pub = first(true);
  if (priv && pub) {
    return fmt::format("{} (public targets: {})", line(priv->Labels, false),
                       line(pub->Labels, true));
  }
  const config::Pool* only = priv ? priv : pub;
  return line(only ? std::span<const std::string>(only->Labels) : std::span<const std::string>(),
              pub != nullptr);
}

std::string nextStepsText(std::string_view configPath, std::string_view listen,
                          std::string_view dashboard, std::span<const config::Pool> pools) {
  return fmt::format(
      "\n"
      "Next steps:\n"
      "  1. Try it in the foreground:   skeldrin serve --config {}\n"
      "  2. Run it at login (systemd):  skeldrin install-service --config {}\n"
      "  3. Check on it:                {}   (dashboard: {})\n"
      "  4. Target the runners in workflows with: {}\n",
      base::ShellWord(configPath), base::ShellWord(configPath), statusCommand(listen), dashboard,
      runsOn(pools));
}

std::vector<std::string> poolTargets(const config::Pool& p) {
  if (p.Targets.empty() && !fleet::TrimSpace(p.Target).empty())
    return {std::string(fleet::TrimSpace(p.Target))};
  return p.Targets;
}

std::set<std::string> targetKeys(const std::vector<std::string>& targets) {
  std::set<std::string> keys;
  for (const auto& t : targets)
    keys.insert(targetKey(t));
  return keys;
}

// The existing pool a new one takes its unnamed settings from: the first of the same kind
// (public or private), else the first.
const config::Pool* counterpart(const config::Pool& p, const std::vector<config::Pool>& existing) {
  for (const auto& e : existing) {
    if (e.PublicTargets.empty() == p.PublicTargets.empty()) return &e;
  }
  return existing.empty() ? nullptr : &existing.front();
}

// Turns the terminal's echo off for as long as it lives. A signal that ends the program first
// (Ctrl+C at the prompt) turns it back on, so the user's shell does not go on typing blind.
class HiddenInput {
 public:
  explicit HiddenInput(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restoreFd_ = fd_;
    restoreTo_ = saved_;
    struct sigaction restore {};
    restore.sa_handler = &RestoreAndRaise;
    sigemptyset(&restore.sa_mask);
    restore.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < kEndingSignals.size(); ++i)
      (void)::sigaction(kEndingSignals[i], &restore, &previous_[i]);
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~HiddenInput() {
    if (active_) (void)::tcsetattr(fd_, TCSANOW, &saved_);
    for (size_t i = 0; i < kEndingSignals.size(); ++i)
      (void)::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  static constexpr std::array kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  // What the handler restores: set before it is installed, read only by it.
  static inline int restoreFd_ = -1;
  static inline termios restoreTo_{};

  // Async-signal-safe: tcsetattr and raise only; the default action then ends the program.
  static void RestoreAndRaise(int signal) {
    (void)::tcsetattr(restoreFd_, TCSANOW, &restoreTo_);
    (void)::raise(signal);
  }

  int fd_;
  termios saved_{};
  std::array<struct sigaction, kEndingSignals.size()> previous_{};
  bool active_ = false;
};

// The token on a line just read, which must be one word; with readRest, the rest of in must be
// blank, so that a paste of two lines is refused, not cut.
base::Result<std::string> checkedTokenLine(std::string_view line, std::istream& in, bool readRest) {
  std::string token(fleet::TrimSpace(line));
  auto notOneWord = [](const base::Error& why) {
    return base::Fail(base::Errorf("read token from stdin: {}", why));
  };
  if (auto ok = secrets::CheckOneWord(token); !ok) return notOneWord(ok.error());
  if (!readRest) return token;
  std::string rest;
  char c = 0;
  while (rest.size() <= maxTokenLine && in.get(c))
    rest += c;
  if (in.bad())
    return base::Fail(base::Errorf("read token from stdin: {}", base::Error("read failed")));
  if (!fleet::TrimSpace(rest).empty()) {
    return notOneWord(secrets::CheckOneWord(token + "\n" + rest).error());
  }
  return token;
}

// What taking the lock makes (the lock file beside the config and the folders above it) goes
// again unless Keep is called, so that a setup that fails leaves the home as it found it. It is
// removed while the lock is still held; a folder goes only when nothing else is in it.
class LockLeftovers {
 public:
  explicit LockLeftovers(const std::string& configPath) {
    namespace fs = std::filesystem;
    std::error_code ec;
    lock_ = configPath + ".lock";
    madeLock_ = fs::symlink_status(lock_, ec).type() == fs::file_type::not_found;
    for (fs::path dir = lock_.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) break;
      madeDirs_.push_back(dir);
    }
  }
  ~LockLeftovers() {
    if (kept_) return;
    std::error_code ec;
    if (madeLock_) std::filesystem::remove(lock_, ec);
    for (const auto& dir : madeDirs_)
      std::filesystem::remove(dir, ec);
  }
  LockLeftovers(const LockLeftovers&) = delete;
  LockLeftovers& operator=(const LockLeftovers&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::filesystem::path lock_;
  bool madeLock_ = false;
  std::vector<std::filesystem::path> madeDirs_;  // deepest first
  bool kept_ = false;
};

// Puts the config at path back to before's bytes, or takes it away when there was none; a link
// stays, and what was written where it points goes.
base::Status putBack(const std::string& path, const std::optional<std::string>& before) {
  auto target = config::WrittenFile(path);
  if (!target) return base::Fail(target.error());
  if (!before) {
    std::error_code ec;
    if (std::filesystem::remove(*target, ec); ec) {
      return base::Fail(base::Error(fmt::format("remove {}: {}", target->string(), ec.message())));
    }
    return {};
  }
  return base::WriteFileAtomic(*target, *before, {.mode = 0600, .keepExistingMode = true});
}

// Whether GitHub answered status to one of the calls that failed with errs.
bool answered(const std::vector<base::Error>& errs, int status) {
  return std::ranges::any_of(errs, [&](const base::Error& e) {
    const auto* api = base::As<fleet::APIError>(e);
    return api != nullptr && api->Status == status;
  });
}

// What a 401 and a 404 mean for the one who set up: the token itself, or a name GitHub does not
// show this token.
constexpr std::string_view kRefusedToken =
    "GitHub answered 401: it does not accept this token at all (mistyped, expired or revoked); "
    "the permissions below matter only once it does.";
std::string notFound(std::string_view name) {
  return fmt::format(
      "GitHub answered 404 (not found) for {}: the name may be mistyped, or the token cannot see "
      "it (a fine-grained token must include the repository, or be allowed by the organization).",
      name);
}

// Every call failed before GitHub answered any: a network, a proxy or an address matter, which
// one line says, rather than a line per call about the token.
bool reachedNothing(const accessReport& r) {
  return r.OK.empty() && r.Denied.empty() && !r.Other.empty() &&
         std::ranges::none_of(
             r.Other, [](const base::Error& e) { return base::As<fleet::APIError>(e) != nullptr; });
}

base::Error unreachable(const base::Error& err) {
  base::Error cause = err;
  while (!cause.Causes().empty())
    cause = cause.Causes().front();
  const std::string url = githubURL();
  const std::string set =
      envValue("SKELDRIN_GITHUB_API").empty()
          ? std::string()
          : fmt::format(", and SKELDRIN_GITHUB_API, which sends setup to {} instead of {}", url,
                        github::PublicBaseURL);
  return base::Error(fmt::format(
      "can't reach GitHub at {} ({}): check this computer's network connection and proxy "
      "settings (https_proxy){}, then run setup again",
      url, cause, set));
}

}  // namespace

capacity::Probe* hostProbe = &systemProbe;
std::function<secrets::Secrets&()> setupSecrets = []() -> secrets::Secrets& {
  return secrets::Default();
};
std::function<base::Result<std::string>()> serviceBinary = launchd::ServiceBinary;

base::Result<setupOpts> parseSetupArgs(const Args& args, std::ostream& err) {
  FlagSet fs("setup", err);
  auto cfgPath = configFlag(fs);
  if (!cfgPath) return base::Fail(cfgPath.error());
  fs.Strings(
      "target",
      fmt::format("owner/repo or org:name to serve (repeat for several, at most {}); required "
                  "unless --force keeps the configured ones",
                  config::MaxTargets));
  fs.Strings("targets", "comma-separated targets (alias for repeating --target)");
  int64_t* size = fs.Int(
      "size", 0,
      fmt::format("number of concurrent runner slots, 1-{} (default: what this computer supports)",
                  capacity::MaxSlots));
  std::string* labels = fs.String(
      "labels", "", "comma-separated runner labels, which replace the default (default skeldrin)");
  std::string* listen = fs.String("listen", std::string(defaultListen), "dashboard listen address");
  bool* fromGH = fs.Switch("token-from-gh", "store the token from `gh auth token`");
  bool* fromStdin = fs.Switch("token-stdin", "read the token from stdin");
  bool* force = fs.Switch("force",
                          "over an existing config file: change what the given flags name and "
                          "keep the rest, the targets too when no --target is given; of several "
                          "pools, change the one whose targets --target names");
  publicFlagValues pub = publicFlags(fs);
  bool* localOnly = fs.Switch("localhost-only",
                              "keep the dashboard on this computer (config \"lanDashboard\": "
                              "false); =false opens it to the LAN again");
  bool* overcommit = fs.Switch("overcommit",
                               "allow --size above what this computer supports (writes "
                               "capacity.overcommit); =false turns it off");
  if (auto ok = parseFlags(fs, args); !ok) return base::Fail(ok.error());

  setupOpts o;
  o.Targets = rawTargets(args);
  o.Size = *size;
  o.Labels = config::SplitLabels(*labels);
  o.Listen = *listen;
  o.ConfigPath = **cfgPath;
  o.TokenFromGH = *fromGH;
  o.TokenStdin = *fromStdin;
  o.Force = *force;
  o.Overcommit = *overcommit;
  o.LocalOnly = *localOnly;
  o.SizeGiven = fs.Given("size");
  o.LabelsGiven = fs.Given("labels");
  o.ListenGiven = fs.Given("listen");
  o.OvercommitGiven = fs.Given("overcommit");
  o.LocalOnlyGiven = fs.Given("localhost-only");
  o.PublicGiven = fs.Given("allow-public") || fs.Given("allow-risky-triggers") ||
                  fs.Given("allow-public-repos");
  pub.apply(o);

  if (o.Size < 0) return base::Fail(base::Errorf("{}: setup: --size must be >= 1", errUsage));
  if (o.TokenFromGH && o.TokenStdin) {
    return base::Fail(base::Errorf(
        "{}: setup: --token-from-gh and --token-stdin are mutually exclusive", errUsage));
  }
  // Over an existing config, --force without a target keeps the configured ones; runSetup
  // fills them in and judges the public flags against them.
  const bool keepTargets = o.Force && std::ranges::all_of(o.Targets, [](const std::string& t) {
                             return fleet::TrimSpace(t).empty();
                           });
  if (keepTargets) {
    o.Targets.clear();
  } else {
    auto targets = normalizeTargets(o.Targets);
    if (!targets) return base::Fail(usage(targets.error()));
    o.Targets = std::move(*targets);
    if (auto ok = normalizePublic(o); !ok) return base::Fail(usage(ok.error()));
  }
  // The file's own checks, made here so that nothing is written that would not load.
  for (const auto& label : o.Labels) {
    if (auto ok = config::CheckLabel(label); !ok) return base::Fail(usage(ok.error()));
  }
  if (auto ok = config::CheckListen(o.Listen); !ok) return base::Fail(usage(ok.error()));
  return o;
}

base::Result<std::vector<std::string>> normalizeTargets(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::vector<std::string> invalid;
  std::set<std::string> seen;
  for (const auto& text : raw) {
    std::string_view trimmed = fleet::TrimSpace(text);
    if (trimmed.empty()) continue;
    auto t = fleet::ParseTarget(trimmed);
    if (!t) {
      invalid.push_back(t.error().Text());
      continue;
    }
    std::string form = t->String();
    if (!seen.insert(targetKey(form)).second) continue;
    out.push_back(std::move(form));
  }
  if (!invalid.empty()) {
    return base::Fail(base::Error(
        fmt::format("{} invalid target(s):\n  {}", invalid.size(), fmt::join(invalid, "\n  "))));
  }
  if (out.empty()) return base::Fail(base::Error("--target is required"));
  if (std::ssize(out) > config::MaxTargets) {
    return base::Fail(base::Error(
        fmt::format("{} targets given; at most {} are supported", out.size(), config::MaxTargets)));
  }
  return out;
}

base::Status planSize(setupOpts& o, capacity::Probe& probe, const std::filesystem::path& dir,
                      std::ostream& out, const capacity::Budget& budget) {
  auto host = probe.Host(dir);
  if (!host) return base::Fail(base::Errorf("setup: {}", host.error()));
  capacity::Capacity plan = capacity::Plan(*host, budget);
  print(out,
        fmt::format("This computer supports {} sessions (limited by {}): {} RAM, {} performance "
                    "cores, {} free disk.\n",
                    plan.MaxSlots, plan.LimitedBy, capacity::FormatGiB(host->MemoryBytes),
                    host->PerformanceCores, capacity::FormatGB(host->DiskFreeBytes)));
  for (const auto& w : plan.Warnings)
    print(out, fmt::format("Warning: {}\n", w));
  if (o.Size == 0) {
    o.Size = plan.MaxSlots;
    print(out, fmt::format("Using {} slot(s); pass --size to change.\n", o.Size));
    return {};
  }
  // A pool past the cap is refused, overcommitted or not; public and private targets may split
  // the size into pools that fit.
  std::ostringstream notes;
  for (const config::Pool& p : setupPools(o, notes)) {
    if (p.Size <= capacity::MaxSlots) continue;
    return base::Fail(base::Error(
        fmt::format("--size {} is more than one pool holds, with --overcommit too (at most {} "
                    "slots); use --size {} or less",
                    o.Size, capacity::MaxSlots, capacity::MaxSlots)));
  }
  if (!capacity::NeedsOvercommit(o.Size, plan.MaxSlots)) return {};
  if (o.Overcommit) {
    print(out, fmt::format("Overcommitting: running {} slots on a computer that supports {}.\n",
                           o.Size, plan.MaxSlots));
    return {};
  }
  return base::Fail(base::Error(
      fmt::format("--size {} is more than this computer supports ({} sessions, limited by {}); use "
                  "--size {} or less, or pass --overcommit to run {} anyway",
                  o.Size, plan.MaxSlots, plan.LimitedBy, plan.MaxSlots, o.Size)));
}

base::Result<std::pair<std::string, bool>> obtainToken(const setupOpts& o, std::istream& in) {
  if (o.TokenFromGH) {
    auto token = setupSecrets().TokenFromGH();
    if (!token) return base::Fail(token.error());
    return std::pair{std::move(*token), true};
  }
  if (o.TokenStdin) {
    // A person typing at a terminal ends with the line, not with the end of the input, and is
    // asked for it; the paste is not shown.
    const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO) == 1;
    std::optional<HiddenInput> hidden;
    if (terminal) {
      hidden.emplace(STDIN_FILENO);
      print(std::cerr, "Paste a GitHub token, then press Return:");
      std::cerr.flush();
    }
    auto token = readTokenLine(in, terminal);
    if (hidden) {
      hidden.reset();
      // The Return was not shown either.
      print(std::cerr, "\n");
    }
    if (!token) return base::Fail(token.error());
    return std::pair{std::move(*token), true};
  }
  auto token = setupSecrets().LoadToken();
  constexpr std::string_view none =
      "no token supplied and none stored (pass --token-from-gh or --token-stdin)";
  // "Not found" would send the user to run setup, which is what they did.
  if (!token && base::Is(token.error(), secrets::ErrNotFound)) {
    return base::Fail(base::Error(std::string(none)));
  }
  if (!token) return base::Fail(base::Errorf("{}: {}", none, token.error()));
  return std::pair{std::move(*token), false};
}

base::Result<std::string> readTokenLine(std::istream& in, bool firstLineOnly) {
  bool sawLine = false;  // a blank line came before
  std::string line;
  char c = 0;
  while (true) {
    line.clear();
    bool ended = false;  // a line feed ended the line
    // Byte by byte, so that nothing after the token's line is taken from the stream.
    while (line.size() < maxTokenLine && in.get(c)) {
      if (c == '\n') {
        ended = true;
        break;
      }
      line += c;
    }
    if (!ended) {
      if (in.bad())
        return base::Fail(base::Errorf("read token from stdin: {}", base::Error("read failed")));
      if (line.size() >= maxTokenLine) {
        return base::Fail(
            base::Errorf("read token from stdin: {}",
                         base::Error(fmt::format("line longer than {} bytes", maxTokenLine - 1))));
      }
      if (line.empty() && !sawLine)
        return base::Fail(base::Error("read token from stdin: no input"));
    }
    // Blank lines before the token are skipped: a paste may begin with a line break.
    if (!fleet::TrimSpace(line).empty()) {
      if (ended) break;
      // The last line, without a line feed.
      return checkedTokenLine(line, in, false);
    }
    if (!ended) return base::Fail(base::Error("read token from stdin: empty token"));
    sawLine = true;
  }
  return checkedTokenLine(line, in, !firstLineOnly);
}

base::Status verifySetupAccess(const accessReport& r, std::ostream& out) {
  if (!r.Denied.empty() || !r.Other.empty()) {
    std::vector<base::Error> all = deniedWithHelp(r);
    // Between the denials and the permissions they call for.
    if (answered(r.Denied, 401)) {
      all.insert(all.begin() + std::ssize(r.Denied), base::Error(std::string(kRefusedToken)));
    }
    // A name GitHub does not show is said once, with what that means, not once per call.
    for (const base::Error& e : r.Other) {
      if (!answered({e}, 404)) all.push_back(e);
    }
    for (const std::string& name : r.Unseen)
      all.emplace_back(notFound(name));
    return base::Fail(base::Errorf("verify token: {}", base::Join(std::move(all))));
  }
  for (const auto& line : r.OK)
    print(out, fmt::format("Token OK: {}.\n", line));
  return {};
}

base::Status verifyToken(const config::Config& cfg, const std::string& token, std::ostream& out) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), setupCheckTimeout);
  auto client = github::New(githubURL(), token);
  const accessReport report = checkAccess(ctx, *client, cfg);
  if (reachedNothing(report)) {
    cancel();
    return base::Fail(unreachable(report.Other.front()));
  }
  auto access = verifySetupAccess(report, out);
  // Public targets are judged even when the access check failed, so one run shows every problem.
  // A name GitHub does not show was said already; its visibility cannot be read either.
  config::Config seen = cfg;
  for (config::Pool& p : seen.Pools) {
    std::erase_if(p.ParsedTargets, [&](const fleet::Target& t) {
      return std::ranges::count(report.Unseen, t.String()) > 0;
    });
  }
  auto pub = checkPublicTargetsCtx(ctx, std::make_shared<publicguard::ClientAPI>(client), seen);
  cancel();
  base::Error joined =
      base::Join({access ? base::Error() : access.error(), pub ? base::Error() : pub.error()});
  if (joined) return base::Fail(joined);
  return {};
}

void printNextSteps(std::ostream& out, std::string_view configPath, std::string_view listen,
                    std::span<const config::Pool> pools) {
  auto self = serviceBinary();
  // The app starts its service after the setup it runs; by hand, it is started there.
  if (self && self->find(".app/Contents/") != std::string::npos) {
    print(out, fmt::format("\nSkeldrin.app manages the background service (Settings › Fleet). "
                           "Dashboard: {}\nTarget the runners in workflows with: {}\n",
                           dashboardURLs(listen), runsOn(pools)));
    return;
  }
  print(out, nextStepsText(configPath, listen, dashboardURLs(listen), pools));
}

namespace {

// The existing pools of chosen.
std::span<const config::Pool> chosenPools(const config::Config& existing, const poolChoice& c) {
  return std::span(existing.Pools).subspan(c.First, c.Count);
}

// A target's key, also for a text that does not parse.
std::string keyOf(std::string_view text) {
  const std::string_view trimmed = fleet::TrimSpace(text);
  auto t = fleet::ParseTarget(trimmed);
  return targetKey(t ? t->String() : trimmed);
}

// Whether a and b are the private and the public pool one setup makes of its targets.
bool setupSplit(const config::Pool& a, const config::Pool& b) {
  const auto allPublic = [](const config::Pool& p) {
    std::set<std::string> all, pub;
    for (const auto& t : poolTargets(p))
      all.insert(keyOf(t));
    for (const auto& t : p.PublicTargets)
      pub.insert(keyOf(t));
    return !pub.empty() && pub == all;
  };
  const config::Pool& pub = allPublic(a) ? a : b;
  const config::Pool& priv = &pub == &a ? b : a;
  return allPublic(pub) && priv.PublicTargets.empty() && pub.Labels == priv.Labels &&
         pub.RunnerGroupID == priv.RunnerGroupID;
}

// "pools[0]: acme/web; pools[1]: acme/api, acme/ops" for the pools of each choice.
std::string poolNames(const config::Config& existing, std::span<const poolChoice> choices) {
  std::vector<std::string> names;
  for (const auto& c : choices) {
    for (size_t i = c.First; i < c.First + c.Count; ++i) {
      names.push_back(
          fmt::format("pools[{}]: {}", i, fmt::join(poolTargets(existing.Pools[i]), ", ")));
    }
  }
  return fmt::format("{}", fmt::join(names, "; "));
}

// Every target of the chosen pools in file order, each once.
std::vector<std::string> configuredTargets(const config::Config& cfg, const poolChoice& chosen) {
  std::vector<std::string> all;
  for (const auto& p : chosenPools(cfg, chosen)) {
    for (const auto& t : poolTargets(p))
      all.push_back(t);
  }
  auto normal = normalizeTargets(all);
  return normal ? std::move(*normal) : std::vector<std::string>{};
}

}  // namespace

base::Result<poolChoice> choosePools(const setupOpts& o, const config::Config& existing,
                                     std::string_view path) {
  const size_t n = existing.Pools.size();
  const bool targets = !o.Targets.empty();
  if (!targets && !o.SizeGiven && !o.LabelsGiven && !o.PublicGiven) return poolChoice{0, n, false};
  // What setup changes at a time: one pool, or the two that one setup made.
  std::vector<poolChoice> units;
  if (n == 2 && setupSplit(existing.Pools[0], existing.Pools[1])) {
    units.push_back({0, 2, true});
  } else {
    for (size_t i = 0; i < n; ++i)
      units.push_back({i, 1, true});
  }
  if (units.size() <= 1) return poolChoice{0, n, true};
  std::vector<poolChoice> touched;
  if (targets) {
    std::set<std::string> named;
    for (const auto& t : o.Targets)
      named.insert(keyOf(t));
    for (const auto& u : units) {
      const auto pools = chosenPools(existing, u);
      if (std::ranges::any_of(pools, [&](const config::Pool& p) {
            return std::ranges::any_of(poolTargets(p),
                                       [&](const auto& t) { return named.contains(keyOf(t)); });
          })) {
        touched.push_back(u);
      }
    }
    if (touched.size() == 1) return touched.front();
  }
  if (touched.size() > 1) {
    return base::Fail(base::Error(fmt::format(
        "--target names targets of {} pools of config {} ({}), and setup does not merge pools: "
        "name the targets of one pool to change it, or edit the file",
        touched.size(), path, poolNames(existing, touched))));
  }
  if (targets) {
    return base::Fail(base::Error(fmt::format(
        "--target names no target of config {}, which has {} pools ({}), and setup does not "
        "choose the pool for new targets: name them together with the targets of the pool they "
        "join, or edit the file",
        path, n, poolNames(existing, units))));
  }
  std::vector<std::string_view> flags;
  if (o.SizeGiven) flags.emplace_back("--size");
  if (o.LabelsGiven) flags.emplace_back("--labels");
  if (o.PublicGiven) flags.emplace_back("the public-repository flags");
  return base::Fail(base::Error(fmt::format(
      "config {} has {} pools ({}), and {} would make them one: name the targets of the pool to "
      "change with --target, or edit the file",
      path, n, poolNames(existing, units), fmt::join(flags, " and "))));
}

void keepUnnamed(setupOpts& o, const config::Config& existing, const poolChoice& chosen) {
  const auto pools = chosenPools(existing, chosen);
  if (!o.SizeGiven) {
    o.Size = 0;
    for (const auto& p : pools)
      o.Size += p.Size;
  }
  if (!o.ListenGiven) o.Listen = existing.Listen;
  // The labels a public pool keeps, which the note on public targets names.
  if (!o.LabelsGiven && !pools.empty()) {
    const auto isPublic = [](const config::Pool& p) { return !p.PublicTargets.empty(); };
    const auto pub = std::ranges::find_if(pools, isPublic);
    const config::Pool& kept = pub != pools.end() ? *pub : pools.front();
    o.Labels = kept.Labels;
  }
  // The public opt-ins of the targets that stay, so the public check still lets them through.
  if (!o.PublicGiven) {
    const auto kept = [&](const std::vector<std::string>& from, std::vector<std::string>& into) {
      for (const auto& was : from) {
        for (const auto& target : o.Targets) {
          if (base::ASCIILower(was) == base::ASCIILower(target)) into.push_back(target);
        }
      }
    };
    for (const auto& p : pools) {
      kept(p.PublicTargets, o.Public);
      kept(p.AllowRiskyTriggers, o.Risky);
    }
  }
  // Without the flag the earlier choice stands, so a kept size stays allowed.
  if (!o.OvercommitGiven) o.Overcommit = existing.Overcommit();
}

config::Config setupConfig(const setupOpts& o, std::vector<config::Pool> pools,
                           const std::optional<config::Config>& existing,
                           const poolChoice& chosen) {
  config::Config cfg = existing.value_or(config::Config{});
  // The pools say which targets are public now; the legacy switch would open the others too.
  cfg.AllowPublicRepos = false;
  if (existing && !chosen.Rebuild) {
    pools = existing->Pools;
  } else if (existing) {
    const auto span = chosenPools(*existing, chosen);
    const std::vector<config::Pool> was(span.begin(), span.end());
    for (auto& p : pools) {
      const config::Pool* e = counterpart(p, was);
      if (!e) continue;
      if (!o.LabelsGiven) p.Labels = e->Labels;
      p.RunnerGroupID = e->RunnerGroupID;
      if (targetKeys(p.Targets) == targetKeys(poolTargets(*e))) p.WatchRepos = e->WatchRepos;
    }
    pools.insert(pools.begin(), existing->Pools.begin(),
                 existing->Pools.begin() + static_cast<std::ptrdiff_t>(chosen.First));
    pools.insert(pools.end(),
                 existing->Pools.begin() + static_cast<std::ptrdiff_t>(chosen.First + chosen.Count),
                 existing->Pools.end());
  }
  cfg.Listen = o.Listen;
  cfg.Pools = std::move(pools);
  if (o.LocalOnlyGiven) cfg.LANDashboard = o.LocalOnly ? std::optional(false) : std::nullopt;
  if (o.Overcommit) {
    if (!cfg.Capacity) cfg.Capacity = config::Capacity{};
    cfg.Capacity->Overcommit = true;
  } else if (cfg.Capacity) {
    cfg.Capacity->Overcommit = false;
  }
  return cfg;
}

base::Status runSetup(const Args& args, std::istream& in, std::ostream& out, std::ostream& err) {
  auto parsed = parseSetupArgs(args, err);
  if (!parsed) return base::Fail(parsed.error());
  setupOpts& o = *parsed;

  // Whether a configuration is there, and may be replaced.
  const auto present = [&]() -> base::Result<bool> {
    struct stat st {};
    if (::stat(o.ConfigPath.c_str(), &st) == 0) {
      if (!o.Force) {
        return base::Fail(base::Error(fmt::format(
            "config {} already exists; pass --force to change what the given flags name and "
            "keep the rest of it (the targets too when no --target is given)",
            o.ConfigPath)));
      }
      return true;
    }
    if (errno == ENOENT) return false;
    return base::Fail(
        base::Errorf("check config: {}", base::PathError("stat", o.ConfigPath, errno)));
  };
  if (auto there = present(); !there) {
    return base::Fail(there.error());
  } else if (!*there && o.Targets.empty()) {
    return base::Fail(usage(base::Error("--target is required")));
  }
  // Until the file is written, no other command changes it (admin-token's new token stays), and
  // what this run keeps of it is what it holds now.
  LockLeftovers made(o.ConfigPath);
  auto lock = config::LockForChange(o.ConfigPath);
  if (!lock) return base::Fail(lock.error());
  auto there = present();
  if (!there) return base::Fail(there.error());
  // A link whose file cannot be written is refused before anything is measured or asked.
  if (auto target = config::WrittenFile(o.ConfigPath); !target) {
    return base::Fail(base::Errorf("{}\n{}.", target.error(),
                                   *there ? fmt::format("Config {} is left as it was", o.ConfigPath)
                                          : std::string("No config was written")));
  }

  // Over an existing configuration, setup changes what its flags name and keeps the rest.
  std::optional<config::Config> existing;
  if (*there) {
    auto kept = keptConfig(o.ConfigPath, o, out);
    if (!kept) return base::Fail(kept.error());
    existing = std::move(*kept);
    // Legacy forms take their current shape first, so that a pool kept as it is keeps what they
    // meant (a repository the legacy switch opened stays opted in).
    if (auto text = config::Encode(*existing)) {
      if (auto current = config::Decode(*text, o.ConfigPath)) existing = std::move(*current);
    }
  }

  // Everything is checked before anything is written: a setup that fails leaves the file as it
  // was (or absent) and the stored token in place.
  std::string keptConfigText = existing ? fmt::format("Config {} is left as it was", o.ConfigPath)
                                        : std::string("No config was written");
  if (o.TokenStdin || o.TokenFromGH)
    keptConfigText += "; the token given was not stored, and any stored before is kept";

  poolChoice chosen;
  if (existing) {
    auto c = choosePools(o, *existing, o.ConfigPath);
    if (!c) return base::Fail(base::Errorf("{}\n{}.", c.error(), keptConfigText));
    chosen = *c;
  }
  if (o.Targets.empty()) {
    if (existing) o.Targets = configuredTargets(*existing, chosen);
    if (o.Targets.empty()) {
      return base::Fail(usage(
          base::Error(existing ? "--target is required: the config names no target that can be kept"
                               : "--target is required")));
    }
    if (auto ok = normalizePublic(o); !ok) return base::Fail(usage(ok.error()));
  }
  if (existing) keepUnnamed(o, *existing, chosen);

  auto dir = config::DefaultDir();
  if (!dir) return base::Fail(dir.error());
  const capacity::Budget budget = existing ? existing->Budget() : capacity::DefaultBudget();
  // The machine runs every pool's slots: the ones setup leaves as they are count too.
  int64_t keptSeats = 0;
  if (existing) {
    for (size_t i = 0; i < existing->Pools.size(); ++i) {
      if (i < chosen.First || i >= chosen.First + chosen.Count)
        keptSeats += existing->Pools[i].Size;
    }
  }
  setupOpts all = o;
  if (all.Size != 0) all.Size += keptSeats;
  if (auto ok = planSize(all, *hostProbe, *dir, out, budget); !ok) {
    return base::Fail(base::Errorf("{}\n{}.", ok.error(), keptConfigText));
  }
  if (o.Size == 0) o.Size = std::max<int64_t>(all.Size - keptSeats, 1);

  std::vector<config::Pool> pools;
  if (!existing) {
    pools = setupPools(o, out);
  } else if (chosen.Rebuild) {
    pools = setupPools(o, out, chosenPools(*existing, chosen));
  }
  const config::Config cfg = setupConfig(o, std::move(pools), existing, chosen);
  const auto invalid = [&](const base::Error& why) {
    return base::Fail(
        base::Errorf("the new config failed validation: {}\n{}.", why, keptConfigText));
  };
  auto text = config::Encode(cfg);
  if (!text) return invalid(text.error());
  auto loaded = config::Parse(*text, o.ConfigPath);
  if (!loaded) return invalid(loaded.error());

  auto token = obtainToken(o, in);
  if (!token) return base::Fail(token.error());
  const auto& [secret, isNew] = *token;
  // A token the vault would refuse is refused before GitHub sees it.
  if (isNew) {
    if (auto ok = secrets::CheckStorable(secret); !ok) return base::Fail(ok.error());
  }

  if (auto ok = verifyToken(*loaded, secret, out); !ok) {
    return base::Fail(base::Errorf("{}\n{}.", scrubToken(ok.error(), secret), keptConfigText));
  }

  // Only now, with every check passed, is anything written: the config, then the token. A token
  // that cannot be stored puts the config back as it was.
  std::optional<std::string> before;
  if (existing) {
    auto data = config::ReadFile(o.ConfigPath);
    if (!data) return base::Fail(base::Errorf("{}\n{}.", data.error(), keptConfigText));
    before = std::move(*data);
  }
  if (auto ok = config::Save(o.ConfigPath, cfg); !ok) {
    return base::Fail(base::Errorf("{}\n{}.", ok.error(), keptConfigText));
  }
  if (isNew) {
    secrets::Secrets& s = setupSecrets();
    if (auto ok = s.StoreToken(secret); !ok) {
      if (auto back = putBack(o.ConfigPath, before); !back) {
        return base::Fail(base::Errorf("{}\nConfig {} was written and could not be put back: {}",
                                       scrubToken(ok.error(), secret), o.ConfigPath, back.error()));
      }
      return base::Fail(base::Errorf("{}\n{}.", scrubToken(ok.error(), secret), keptConfigText));
    }
    // The Secret Service item is the user's keyring.
    std::string where = s.Location();
    if (where == "keychain") where = "keyring";
    print(out, fmt::format("Stored GitHub token in Skeldrin's vault ({}).\n", where));
  }
  made.Keep();
  lock->Reset();
  print(out, fmt::format("Wrote config {}\n", o.ConfigPath));
  // A daemon reads its config when it starts: one running now goes on with the old one.
  if (existing) {
    if (auto served = config::ServedListen(existing->Listen, existing->LANDashboard)) {
      print(out, restartNote(*served, "settings", o.ConfigPath));
    }
  }
  printNextSteps(out, o.ConfigPath, loaded->Listen, loaded->Pools);
  return {};
}

}  // namespace skeldrin::cmd
