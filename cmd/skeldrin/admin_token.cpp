// admin-token: print, create or replace the bearer token that LAN clients use.

#include <fmt/format.h>

#include <filesystem>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/output.h"
#include "internal/base/file.h"
#include "internal/config/config.h"

namespace skeldrin::cmd {

namespace {

// What admin-token does to the config file as it finds it: print the token it holds, or write
// text, which holds the fresh token.
struct plan {
  std::string existing{};  // the token to print; empty when one is to be written
  std::string fresh{};
  std::string text{};
  std::string served{};  // where a daemon of this config listens; empty when unknown
};

base::Result<plan> makePlan(const std::string& path, bool rotate) {
  auto data = config::ReadFile(path);
  if (!data) return base::Fail(config::ReadError(path, data.error()));
  // Only adminToken changes; every other value, nested key order included, is kept as it was.
  auto token = config::AdminTokenIn(*data, path);
  if (!token) return base::Fail(token.error());
  if (!token->empty() && !rotate) {
    // Never printed raw when the daemon would refuse it: a control character acts on the terminal.
    if (auto ok = config::CheckAdminToken(*token); !ok) {
      return base::Fail(base::Errorf("invalid config {}: {}", path, ok.error()));
    }
    return plan{.existing = std::move(*token)};
  }

  // The token plays no part in this check, so a token that alone fails validation can still be
  // replaced.
  auto shape = config::Decode(*data, path);
  if (!shape) {
    return base::Fail(
        base::Errorf("config with the new token failed validation: {}", shape.error()));
  }
  auto served = config::ServedListen(shape->Listen, shape->LANDashboard);

  auto fresh = config::NewAdminToken();
  if (!fresh) return base::Fail(fresh.error());
  auto text = config::WithAdminToken(*data, path, *fresh);
  if (!text) return base::Fail(text.error());

  // Checked before anything is written: a token that would leave the daemon unable to start
  // changes nothing.
  if (auto cfg = config::Parse(*text, path); !cfg) {
    return base::Fail(base::Errorf("config with the new token failed validation: {}", cfg.error()));
  }
  return plan{.fresh = std::move(*fresh),
              .text = std::move(*text),
              .served = served ? std::move(*served) : std::string()};
}

}  // namespace

base::Status runAdminToken(const Args& args, std::ostream& out, std::ostream& err) {
  FlagSet fs("admin-token", err);
  auto cfgPath = configFlag(fs);
  if (!cfgPath) return base::Fail(cfgPath.error());
  bool* rotate = fs.Switch("rotate", "replace the current token with a new random one");
  if (auto ok = parseFlags(fs, args); !ok) return ok;
  const std::string& path = **cfgPath;

  auto p = makePlan(path, *rotate);
  if (!p) return base::Fail(p.error());
  if (!p->existing.empty()) return writeAll(out, p->existing + "\n");
  // A change waits for any other change of the file and is made over what that one left, so the
  // token printed is the one the file keeps.
  auto lock = config::LockForChange(path);
  if (!lock) return base::Fail(lock.error());
  p = makePlan(path, *rotate);
  if (!p) return base::Fail(p.error());
  // Another command made one meanwhile.
  if (!p->existing.empty()) return writeAll(out, p->existing + "\n");

  // A fresh 0600 file replaces the config whole, so the token is never readable by others. A
  // linked config is replaced at the link's target, and the link stays.
  auto target = config::WrittenFile(path);
  if (!target) return base::Fail(target.error());
  if (auto ok = base::WriteFileAtomic(*target, p->text, {.mode = 0600, .keepExistingMode = false});
      !ok) {
    return ok;
  }
  (void)writeAll(out, p->fresh + "\n");
  (void)writeAll(err, fmt::format("Saved to {} (mode 0600).\n", path));
  (void)writeAll(err, restartNote(p->served, "admin token", path));
  return {};
}

}  // namespace skeldrin::cmd
