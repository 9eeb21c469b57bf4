// Placeholder until the setup command is built.

#include "cmd/skeldrin/commands.h"

namespace skeldrin::cmd {

base::Status runSetup(const Args&, std::istream&, std::ostream&, std::ostream&) {
  return base::Fail(base::Error("setup: not built yet"));
}

}  // namespace skeldrin::cmd
