#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.h"
#include "internal/launchd/launchd.h"

namespace skeldrin::launchd {

using base::Errorf;
using base::Fail;

namespace {

bool safeChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("/._,:+=@-").find(c) != std::string_view::npos;
}

// One ExecStart= argument. systemd splits the line at blanks, unquotes and unescapes each word,
// expands %-specifiers on the whole line and $VARIABLES in the arguments, so anything beyond plain
// path characters goes in double quotes with those escaped.
std::string execArg(std::string_view w) {
  bool bare = !w.empty();
  for (char c : w)
    bare = bare && safeChar(c);
  if (bare) return std::string(w);
  std::string out = "\"";
  for (char c : w) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// The command itself: quoted when needed, specifiers escaped. systemd neither expands variables
// in it nor accepts quotes or backslashes there at all (RenderUnit refuses those).
std::string execPath(std::string_view p) {
  bool bare = true;
  for (char c : p)
    bare = bare && safeChar(c);
  std::string out = bare ? "" : "\"";
  for (char c : p) {
    if (c == '%') out += '%';
    out += c;
  }
  if (!bare) out += '"';
  return out;
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The words of an ExecStart= value. The command takes no variables, so $$ stays there.
std::vector<std::string> execWords(std::string_view v) {
  std::vector<std::string> words;
  size_t i = 0;
  while (true) {
    while (i < v.size() && blank(v[i]))
      ++i;
    if (i == v.size()) return words;
    const bool command = words.empty();
    std::string word;
    bool quoted = false;
    for (; i < v.size() && (quoted || !blank(v[i])); ++i) {
      const char c = v[i];
      const bool pair = i + 1 < v.size() && v[i + 1] == c;
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < v.size()) {
        word += v[++i];
      } else if ((c == '%' || (c == '$' && !command)) && pair) {
        word += v[i++];
      } else {
        word += c;
      }
    }
    words.push_back(std::move(word));
  }
}

}  // namespace

base::Result<std::string> RenderUnit(std::string_view binary, std::string_view config) {
  const std::pair<std::string_view, std::string_view> paths[] = {{"binary", binary},
                                                                 {"config", config}};
  for (const auto& [name, p] : paths) {
    if (name == "config" && p.empty()) continue;
    if (!p.starts_with('/')) {
      return Fail(Errorf("systemd unit: {} path {} must be absolute", name, base::Quote(p)));
    }
  }
  // A line break would end the value and start a directive of its own.
  for (const auto& [name, p] : paths) {
    if (hasControl(p)) {
      return Fail(
          Errorf("systemd unit: {} path {} holds a control character", name, base::Quote(p)));
    }
  }

  if (binary.find_first_of("\"'\\") != std::string_view::npos) {
    return Fail(
        Errorf("systemd unit: binary path {} holds a quote or backslash, which systemd does not "
               "accept in a command",
               base::Quote(binary)));
  }

  std::string u;
  u += "[Unit]\n";
  u += "Description=Skeldrin daemon (" + std::string(Label) + ")\n";
  u += "\n";
  u += "[Service]\n";
  // The daemon writes its own logs and rotates them, as under the app's unit; systemd would
  // append to a file without bound.
  u += "ExecStart=" + execPath(binary) + " serve" +
       (config.empty() ? std::string() : " --config " + execArg(config)) + " --log-files\n";
  u += "Restart=always\n";
  u += "RestartSec=10\n";
  u += "TimeoutStopSec=60\n";
  // The daemon stops its runners itself; only what is left when the timeout ends is killed.
  u += "KillMode=mixed\n";
  // The API takes half of the soft descriptor limit for connections; systemd's default of 1024
  // would halve what it can hold. The hard limit stays systemd's default.
  u += "LimitNOFILE=4096:524288\n";
  u += "Environment=PATH=" + std::string(ServicePath) + "\n";
  u += "\n";
  u += "[Install]\n";
  u += "WantedBy=default.target\n";
  return u;
}

std::optional<std::vector<std::string>> ExecStart(std::string_view unitText) {
  constexpr std::string_view key = "ExecStart=";
  for (size_t at = 0; at < unitText.size();) {
    const size_t end = std::min(unitText.find('\n', at), unitText.size());
    const std::string_view line = unitText.substr(at, end - at);
    if (line.starts_with(key)) return execWords(line.substr(key.size()));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace skeldrin::launchd
