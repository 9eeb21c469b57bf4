#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/base/dir.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/supervisor/internal.h"
#include "internal/supervisor/supervisor.h"

namespace skeldrin::supervisor {

namespace {

namespace fs = std::filesystem;

// The drain state is one short object; a file larger than this is not the daemon's.
constexpr size_t kMaxStateBytes = 64 << 10;

// The mode object of the file: one key, "mode", holding a text; null leaves it empty.
base::Result<std::string> decodeMode(const std::string& data) {
  // Reads the first JSON value only; whatever follows it is not looked at.
  auto read =
      base::ReadJSON(data, {.maxBytes = base::JSONBytes(kMaxStateBytes), .firstValueOnly = true});
  if (!read) return base::Fail(read.error());
  const nlohmann::json& v = *read;
  if (v.is_null()) return std::string();
  if (!v.is_object()) {
    return base::Fail(
        base::Error(fmt::format("json: cannot unmarshal {} into the drain state", v.type_name())));
  }
  std::string mode;
  for (const auto& [key, val] : v.items()) {
    if (key != "mode") {
      return base::Fail(base::Error(fmt::format("json: unknown field {}", base::QuoteCut(key))));
    }
    if (val.is_null()) continue;
    if (!val.is_string()) {
      return base::Fail(base::Error(
          fmt::format("json: cannot unmarshal {} into the field \"mode\"", val.type_name())));
    }
    mode = val.get<std::string>();
  }
  return mode;
}

}  // namespace

base::Result<fleet::Mode> loadState(const fs::path& path) {
  // The record is one short object.
  auto data = base::ReadFile(path, base::FileBytes(kMaxStateBytes));
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return fleet::Mode::Active;
    return base::Fail(base::Errorf("read drain state: {}", data.error()));  // it names the file
  }
  if (fleet::TrimSpace(*data).empty()) {
    return base::Fail(
        base::Errorf("corrupt drain state {}: {}", path.string(), base::Error("EOF")));
  }
  auto mode = decodeMode(*data);
  if (!mode) {
    return base::Fail(base::Errorf("corrupt drain state {}: {}", path.string(), mode.error()));
  }
  if (*mode == "active") return fleet::Mode::Active;
  if (*mode == "draining") return fleet::Mode::Draining;
  return base::Fail(base::Errorf("corrupt drain state {}: unknown mode {}", path.string(),
                                 base::QuoteCut(*mode)));
}

base::Status saveState(const fs::path& path, fleet::Mode mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto r = base::MkdirAll(dir, 0700); !r) {
    return base::Fail(base::Errorf("create state dir: {}", r.error()));  // it names the folder
  }
  std::string data = nlohmann::json{{"mode", fleet::ToString(mode)}}.dump() + "\n";

  if (auto r = base::WriteFileAtomic(path, data); !r) {
    return base::Fail(base::Errorf("save drain state: {}", r.error()));  // it names the file
  }
  return {};
}

base::Status SaveDrainMode(const std::string& dataDir, fleet::Mode mode) {
  return saveState(fs::path(dataDir) / "state.json", mode);
}

base::Result<fs::path> Manager::statePath() const {
  if (cfg.DataDir.empty()) return base::Fail(base::Error("config has no dataDir for state.json"));
  return fs::path(cfg.DataDir) / "state.json";
}

}  // namespace skeldrin::supervisor
