// Placeholder until the serve command is built.

#include "cmd/skeldrin/commands.h"

namespace skeldrin::cmd {

base::Status runServe(const Args&, std::ostream&) {
  return base::Fail(base::Error("serve: not built yet"));
}

}  // namespace skeldrin::cmd
