// Placeholders until the service commands are built.

#include "cmd/skeldrin/commands.h"

namespace skeldrin::cmd {

base::Status runInstallService(const Args&, std::ostream&, std::ostream&) {
  return base::Fail(base::Error("install-service: not built yet"));
}

base::Status runUninstallService(const Args&, std::ostream&, std::ostream&) {
  return base::Fail(base::Error("uninstall-service: not built yet"));
}

}  // namespace skeldrin::cmd
