// setup over a configuration that is already there: what it keeps of it. A file that loads is
// kept whole; one that does not keeps every setting that reads and passes on its own, and names
// the others. A setting that keeps the dashboard closed is never put back to a default that may
// open it: the file is refused with what to fix.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "cmd/skeldrin/output.h"
#include "cmd/skeldrin/setup.h"

namespace skeldrin::cmd {

namespace {

using ojson = nlohmann::ordered_json;

// The file's own shape is four levels deep; a document much deeper is not one.
constexpr int kMaxDepth = 16;

// The settings whose default may open what the file closed, and the flag that names each.
struct guarded {
  std::string_view key;
  std::string_view flag;  // empty: only the file can say it
};
constexpr guarded kGuarded[] = {
    {"listen", "--listen"},
    {"lanDashboard", "--localhost-only"},
    {"bonjour", ""},
    {"adminToken", ""},
};

// A pool that passes every check, for judging one setting at a time.
ojson probePool() {
  return ojson{{"targets", ojson::array({"probe/probe"})}, {"size", 1}};
}

class salvage {
 public:
  explicit salvage(const std::string& path) : path_(path) {}

  // Why the document doc, as a whole config, does not load; empty when it does.
  std::string fault(const ojson& doc) const {
    const std::string text = doc.dump(-1, ' ', false, ojson::error_handler_t::replace);
    auto cfg = config::Parse(text, path_);
    if (cfg) return "";
    std::string why = cfg.error().Text();
    // The note names the file once: "parse config P: ...", "invalid config P: ..." lose their
    // head.
    const std::string head = " " + path_ + ": ";
    if (size_t at = why.find(head); at != std::string::npos && at < 32) {
      why.erase(0, at + head.size());
    }
    if (why.starts_with("pools[0]: ")) why.erase(0, 10);
    return why;
  }

  // The top-level settings that pass, each judged beside a valid pool.
  ojson top(const ojson& doc) {
    ojson kept = ojson::object();
    for (const auto& [key, value] : doc.items()) {
      ojson probe =
          key == "pools" ? ojson::object() : ojson{{"pools", ojson::array({probePool()})}};
      probe[key] = value;
      std::string why = fault(probe);
      if (why.empty()) {
        kept[key] = value;
      } else if (key == "capacity" && value.is_object()) {
        kept[key] = part(
            value,
            [](const std::string& k, const ojson& v) {
              return ojson{{"pools", ojson::array({probePool()})}, {"capacity", ojson{{k, v}}}};
            },
            "capacity.");
      } else if (key == "pools" && value.is_array()) {
        ojson pools = ojson::array();
        for (size_t i = 0; i < value.size(); ++i)
          pools.push_back(pool(value[i], i));
        kept[key] = std::move(pools);
      } else {
        lost(key, why);
      }
    }
    return kept;
  }

  std::vector<std::pair<std::string, std::string>> reset;  // setting, why

 private:
  void lost(const std::string& key, const std::string& why) { reset.emplace_back(key, why); }

  // The members of obj that pass, each in the probe document made for it.
  template <class Probe>
  ojson part(const ojson& obj, Probe&& probe, const std::string& prefix) {
    ojson kept = ojson::object();
    for (const auto& [key, value] : obj.items()) {
      std::string why = fault(probe(key, value));
      if (why.empty()) {
        kept[key] = value;
      } else {
        lost(prefix + key, why);
      }
    }
    return kept;
  }

  // One pool's settings that pass: its targets alone first, the others beside them.
  ojson pool(const ojson& p, size_t i) {
    const std::string prefix = fmt::format("pools[{}].", i);
    if (!p.is_object()) {
      lost(prefix.substr(0, prefix.size() - 1), "want object");
      return ojson::object();
    }
    if (fault(ojson{{"pools", ojson::array({p})}}).empty()) return p;
    ojson kept = ojson::object();
    ojson base = probePool();
    for (std::string_view name : {"targets", "target"}) {
      const std::string key(name);
      if (!p.contains(key)) continue;
      ojson alone = ojson{{key, p[key]}, {"size", 1}};
      if (std::string why = fault(ojson{{"pools", ojson::array({alone})}}); !why.empty()) {
        lost(prefix + key, why);
        continue;
      }
      kept[key] = p[key];
      base = std::move(alone);
    }
    for (const auto& [key, value] : p.items()) {
      if (key == "targets" || key == "target") continue;
      ojson probe = base;
      probe[key] = value;
      if (std::string why = fault(ojson{{"pools", ojson::array({probe})}}); why.empty()) {
        kept[key] = value;
      } else {
        lost(prefix + key, why);
      }
    }
    return kept;
  }

  const std::string& path_;
};

base::Error unreadable(const std::string& path, const base::Error& why) {
  return base::Errorf(
      "config {} cannot be read, so setup cannot keep its settings: {}\nFix the file, or move it "
      "away to set up anew, then run setup again",
      path, why);
}

}  // namespace

base::Result<config::Config> keptConfig(const std::string& path, const setupOpts& o,
                                        std::ostream& out) {
  // Load restricts a readable file to 0600 before anything else.
  if (config::Load(path)) {
    auto data = config::ReadFile(path);
    if (!data) return base::Fail(unreadable(path, data.error()));
    auto cfg = config::Decode(*data, path);
    if (!cfg) return base::Fail(unreadable(path, cfg.error()));
    return std::move(*cfg);
  }
  auto data = config::ReadFile(path);
  if (!data) return base::Fail(unreadable(path, data.error()));

  bool tooDeep = false;
  ojson doc;
  try {
    doc = ojson::parse(*data, [&](int depth, ojson::parse_event_t event, ojson&) {
      if (depth > kMaxDepth && (event == ojson::parse_event_t::object_start ||
                                event == ojson::parse_event_t::array_start)) {
        tooDeep = true;
        return false;
      }
      return true;
    });
  } catch (const ojson::exception& e) {
    return base::Fail(unreadable(path, config::SyntaxError(*data, e.what(), true)));
  }
  if (tooDeep) {
    return base::Fail(
        unreadable(path, base::Error(fmt::format("nested more than {} levels deep", kMaxDepth))));
  }
  if (!doc.is_object()) {
    return base::Fail(
        unreadable(path, base::Error(fmt::format("want object, got {}", doc.type_name()))));
  }

  salvage s(path);
  ojson kept = s.top(doc);
  std::vector<std::string> closed;
  for (const auto& [key, why] : s.reset) {
    for (const guarded& g : kGuarded) {
      if (key != g.key) continue;
      const bool named =
          (g.key == "listen" && o.ListenGiven) || (g.key == "lanDashboard" && o.LocalOnlyGiven);
      if (named) continue;
      closed.push_back(g.flag.empty() ? fmt::format("{}: {}", key, why)
                                      : fmt::format("{}: {} (or pass {})", key, why, g.flag));
    }
  }
  if (!closed.empty()) {
    return base::Fail(base::Error(fmt::format(
        "config {} holds settings that setup cannot read and will not put back to a default "
        "that may open the dashboard:\n  {}\nFix them in the file, then run setup again",
        path, fmt::join(closed, "\n  "))));
  }
  auto cfg = config::Decode(kept.dump(-1, ' ', false, ojson::error_handler_t::replace), path);
  if (!cfg) return base::Fail(unreadable(path, cfg.error()));
  if (!s.reset.empty()) {
    std::string lines;
    for (const auto& [key, why] : s.reset)
      lines += fmt::format("  {}: {}\n", key, why);
    (void)writeAll(out, fmt::format("Config {} does not load; setup keeps every setting that "
                                    "does and puts these back to their defaults:\n{}",
                                    path, lines));
  }
  return std::move(*cfg);
}

}  // namespace skeldrin::cmd
