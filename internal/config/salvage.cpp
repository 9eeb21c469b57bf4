// setup over a configuration that does not load: what it keeps of it. Every setting that reads
// and passes on its own is kept; each other is named with why, as the reader tells it.

#include <string>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/internal.h"

namespace skeldrin::config {

namespace {

using ojson = nlohmann::ordered_json;

// A pool that passes every check, for judging one setting at a time.
ojson probePool() {
  return ojson{{"targets", ojson::array({"probe/probe"})}, {"size", 1}};
}

class salvage {
 public:
  // Why the document doc, as a whole config, does not load; empty when it does. One pool is
  // judged at a time, so its place is left out.
  static std::string fault(const ojson& doc) {
    std::vector<std::string> lines;
    for (const base::Error& e :
         detail::loadFaults(doc.dump(-1, ' ', false, ojson::error_handler_t::replace))) {
      const auto* pool = base::As<detail::PoolSettingError>(e);
      lines.push_back(pool != nullptr ? pool->Cause.Text() : e.Text());
    }
    return detail::join(lines, "\n");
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
};

}  // namespace

base::Result<Salvage> SalvageSettings(std::string_view data) {
  auto doc = detail::parseDocument(data);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(base::Error(fmt::format("want object, got {}", doc->type_name())));
  }
  salvage s;
  const ojson kept = s.top(*doc);
  return Salvage{kept.dump(-1, ' ', false, ojson::error_handler_t::replace), std::move(s.reset)};
}

}  // namespace skeldrin::config
