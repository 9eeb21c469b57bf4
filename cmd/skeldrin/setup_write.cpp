// setup's one change of the home: the config, then the token, or nothing of either; and the lock
// and its folders gone again after a setup that failed.

#include <fmt/format.h>

#include <filesystem>
#include <ostream>

#include "cmd/skeldrin/output.h"
#include "cmd/skeldrin/setup.h"
#include "internal/base/file.h"

namespace skeldrin::cmd {

namespace {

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

}  // namespace

base::Error leaving(const base::Error& err, std::string_view left) {
  return base::Errorf("{}\n{}.", err, left);
}

LockLeftovers::LockLeftovers(const std::string& configPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  lock_ = configPath + ".lock";
  madeLock_ = fs::symlink_status(lock_, ec).type() == fs::file_type::not_found;
  for (fs::path dir = lock_.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found) break;
    madeDirs_.push_back(dir);
  }
}

LockLeftovers::~LockLeftovers() {
  if (kept_) return;
  std::error_code ec;
  if (madeLock_) std::filesystem::remove(lock_, ec);
  for (const auto& dir : madeDirs_)
    std::filesystem::remove(dir, ec);
}

base::Status commitSetup(const std::string& path, const config::Config& cfg, bool existed,
                         const std::optional<std::string>& newToken, std::string_view left,
                         std::ostream& out) {
  std::optional<std::string> before;
  if (existed) {
    auto data = config::ReadFile(path);
    if (!data) return base::Fail(leaving(data.error(), left));
    before = std::move(*data);
  }
  if (auto ok = config::Save(path, cfg); !ok) return base::Fail(leaving(ok.error(), left));
  if (!newToken) return {};
  secrets::Secrets& s = setupSecrets();
  if (auto ok = s.StoreToken(*newToken); !ok) {
    const base::Error why = scrubToken(ok.error(), *newToken);
    if (auto back = putBack(path, before); !back) {
      return base::Fail(base::Errorf("{}\nConfig {} was written and could not be put back: {}", why,
                                     path, back.error()));
    }
    return base::Fail(leaving(why, left));
  }
  // The Secret Service item is the user's keyring.
  std::string where = s.Location();
  if (where == "keychain") where = "keyring";
  (void)writeAll(out, fmt::format("Stored GitHub token in Skeldrin's vault ({}).\n", where));
  return {};
}

}  // namespace skeldrin::cmd
