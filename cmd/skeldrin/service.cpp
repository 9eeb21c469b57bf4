// install-service and uninstall-service: the standalone daemon's background service.

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/lan.h"
#include "internal/launchd/launchd.h"

namespace skeldrin::cmd {

namespace {

launchd::ServiceOptions serviceOptions() {
  launchd::ServiceOptions opts;
  opts.Home = envValue("HOME");
  opts.ConfigHome = envValue("XDG_CONFIG_HOME");
  opts.SearchPath = envValue("PATH");
  return opts;
}

}  // namespace

base::Status runInstallService(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("install-service", err);
  auto config = configFlag(fs);
  if (!config) return base::Fail(config.error());
  if (auto ok = parseFlags(fs, args); !ok) return ok;
  launchd::ServiceOptions opts = serviceOptions();
  opts.ConfigPath = **config;
  opts.DashboardURL = [](std::string_view listen) { return lanURL(listen); };
  return launchd::InstallService(opts, out);
}

base::Status runUninstallService(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("uninstall-service", err);
  if (auto ok = parseFlags(fs, args); !ok) return ok;
  return launchd::UninstallService(serviceOptions(), out);
}

}  // namespace skeldrin::cmd
