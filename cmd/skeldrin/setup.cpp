// setup: turns a few flags into a validated config.json, stores the GitHub token in the vault and
// checks the token against every target before the daemon ever starts. The steps, in order.

#include "cmd/skeldrin/setup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ostream>
#include <span>

#include "cmd/skeldrin/output.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/launchd/launchd.h"

namespace skeldrin::cmd {

namespace {

capacity::System systemProbe;

void print(std::ostream& out, std::string_view s) {
  // The work is done whether or not anyone reads about it.
  (void)writeAll(out, s);
}

// The status command that reaches a daemon listening on listen: the client's default address
// needs no --url; any other names the address, an unspecified host as this machine's loopback.
std::string statusCommand(std::string_view listen) {
  const auto url = config::LocalURL(listen, std::nullopt);
  if (!url || *url == defaultURL) return "skeldrin status";
  return base::ShellCommand({"skeldrin", "status", {"--url", *url}});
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
      "  1. Try it in the foreground:   {}\n"
      "  2. Run it at login (systemd):  {}\n"
      "  3. Check on it:                {}   (dashboard: {})\n"
      "  4. Target the runners in workflows with: {}\n",
      base::ShellCommand({"skeldrin", "serve", {"--config", configPath}}),
      base::ShellCommand({"skeldrin", "install-service", {"--config", configPath}}),
      statusCommand(listen), dashboard, runsOn(pools));
}

// Whether a configuration is there, and may be replaced.
base::Result<bool> configThere(const setupOpts& o) {
  struct stat st {};
  if (::stat(o.ConfigPath.c_str(), &st) == 0) {
    if (!o.Force) {
      return base::Fail(base::Error(fmt::format(
          "config {} already exists; pass --force to change what the given flags name and keep "
          "the rest of it (the targets too when no --target is given)",
          o.ConfigPath)));
    }
    return true;
  }
  if (errno == ENOENT) return false;
  return base::Fail(base::Errorf("check config: {}", base::PathError("stat", o.ConfigPath, errno)));
}

// What a setup that fails leaves: the file as it was (or absent) and the stored token in place.
std::string leftAsItWas(const setupOpts& o, bool there) {
  std::string left = there ? fmt::format("Config {} is left as it was", o.ConfigPath)
                           : std::string("No config was written");
  if (o.TokenStdin || o.TokenFromGH)
    left += "; the token given was not stored, and any stored before is kept";
  return left;
}

// The configuration there, which setup keeps what no flag names of. Legacy forms take their
// current shape first, so that a pool kept as it is keeps what they meant (a repository the
// legacy switch opened stays opted in).
base::Result<std::optional<config::Config>> existingConfig(const setupOpts& o, bool there,
                                                           std::ostream& out) {
  if (!there) return std::optional<config::Config>();
  auto kept = keptConfig(o.ConfigPath, o, out);
  if (!kept) return base::Fail(kept.error());
  if (auto text = config::Encode(*kept)) {
    if (auto current = config::Decode(*text, o.ConfigPath)) return std::optional(*current);
  }
  return std::optional(std::move(*kept));
}

// Everything setup decides before it asks for the token: what it writes, checked as the daemon
// will read it.
struct setupPlan {
  std::optional<config::Config> Existing{};
  config::Config Config{};  // to write
  config::Config Loaded{};  // as the daemon reads it
  std::string Left{};       // what a failure from here leaves
};

base::Result<setupPlan> planSetup(const setupOpts& o, std::ostream& out) {
  // Read under the lock: what this run keeps is what the file holds now.
  auto there = configThere(o);
  if (!there) return base::Fail(there.error());
  setupPlan plan{.Left = leftAsItWas(o, *there)};
  // A link whose file cannot be written is refused before anything is measured or asked.
  if (auto target = config::WrittenFile(o.ConfigPath); !target) {
    return base::Fail(leaving(target.error(), plan.Left));
  }
  auto existing = existingConfig(o, *there, out);
  if (!existing) return base::Fail(existing.error());
  plan.Existing = std::move(*existing);

  poolChoice chosen;
  if (plan.Existing) {
    auto c = choosePools(o, *plan.Existing, o.ConfigPath);
    if (!c) return base::Fail(leaving(c.error(), plan.Left));
    chosen = *c;
  }
  const config::Config* was = plan.Existing ? &*plan.Existing : nullptr;
  auto choice = chooseSettings(o, was, chosen);
  if (!choice) return base::Fail(choice.error());

  // Measured where the daemon will keep its runners.
  auto dir = config::ServedDataDir(was ? std::string_view(was->DataDir) : std::string_view());
  if (!dir) return base::Fail(dir.error());
  auto size = planSize(*choice, was ? keptSeats(*was, chosen) : 0, *hostProbe, *dir, out,
                       was ? was->Budget() : capacity::DefaultBudget());
  if (!size) return base::Fail(leaving(size.error(), plan.Left));
  choice->Pools.Size = *size;

  plan.Config = setupConfig(*choice, plan.Existing, chosen, out);
  const auto invalid = [&](const base::Error& why) {
    return base::Fail(
        leaving(base::Errorf("the new config failed validation: {}", why), plan.Left));
  };
  auto text = config::Encode(plan.Config);
  if (!text) return invalid(text.error());
  auto loaded = config::Parse(*text, o.ConfigPath);
  if (!loaded) return invalid(loaded.error());
  plan.Loaded = std::move(*loaded);
  return plan;
}

}  // namespace

capacity::Probe* hostProbe = &systemProbe;
std::function<secrets::Secrets&()> setupSecrets = []() -> secrets::Secrets& {
  return secrets::Default();
};
std::function<base::Result<std::string>()> serviceBinary = launchd::ServiceBinary;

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

base::Status runSetup(const Args& args, std::istream& in, std::ostream& out, std::ostream& err) {
  auto parsed = parseSetupArgs(args, err);
  if (!parsed) return base::Fail(parsed.error());
  const setupOpts& o = *parsed;
  if (auto there = configThere(o); !there) {
    return base::Fail(there.error());
  } else if (!*there && o.Targets.empty()) {
    return base::Fail(setupUsage(base::Error("--target is required")));
  }
  // Until the file is written, no other command changes it (admin-token's new token stays).
  LockLeftovers made(o.ConfigPath);
  auto lock = config::LockForChange(o.ConfigPath);
  if (!lock) return base::Fail(lock.error());
  auto plan = planSetup(o, out);
  if (!plan) return base::Fail(plan.error());

  auto token = obtainToken(o, in);
  if (!token) return base::Fail(token.error());
  const auto& [secret, isNew] = *token;
  // A token the vault would refuse is refused before GitHub sees it.
  if (isNew) {
    if (auto ok = secrets::CheckStorable(secret); !ok) return base::Fail(ok.error());
  }
  if (auto ok = verifyToken(plan->Loaded, secret, out); !ok) {
    return base::Fail(leaving(scrubToken(ok.error(), secret), plan->Left));
  }

  // Only now, with every check passed, is anything written: the config, then the token.
  if (auto ok = commitSetup(o.ConfigPath, plan->Config, plan->Existing.has_value(),
                            isNew ? std::optional(secret) : std::nullopt, plan->Left, out);
      !ok) {
    return ok;
  }
  made.Keep();
  lock->Reset();
  print(out, fmt::format("Wrote config {}\n", o.ConfigPath));
  // A daemon reads its config when it starts: one running now goes on with the old one.
  if (plan->Existing) {
    if (auto served = config::ServedListen(plan->Existing->Listen, plan->Existing->LANDashboard)) {
      print(out, restartNote(*served, "settings", o.ConfigPath));
    }
  }
  printNextSteps(out, o.ConfigPath, plan->Loaded.Listen, plan->Loaded.Pools);
  return {};
}

}  // namespace skeldrin::cmd
