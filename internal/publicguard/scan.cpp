// Judging one workflow file: which jobs a risky trigger can run on this fleet's runners.

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "internal/base/strings.h"
#include "internal/fleet/fleet.h"
#include "internal/publicguard/detail.h"
#include "internal/publicguard/publicguard.h"

namespace skeldrin::publicguard {

namespace {

// yaml-cpp shares an anchored node among its aliases, so a small file can name one big node many
// thousand times and turn a walk over it into billions of steps. Every node and label byte the
// walk looks at costs one step; no alias-free file of MaxWorkflowBytes comes near this.
constexpr size_t kMaxSteps = 4 * MaxWorkflowBytes;

class Budget {
 public:
  // False, from now on, once the steps run out.
  bool take(size_t n) {
    if (spent_ || n > left_) {
      spent_ = true;
      left_ = 0;
      return false;
    }
    left_ -= n;
    return true;
  }
  bool spent() const { return spent_; }

 private:
  size_t left_ = kMaxSteps;
  bool spent_ = false;
};

// Scalars keep their text as written; an empty or null scalar reads as "". Aliases are resolved
// by yaml-cpp, so every node here already stands for the node it names.
bool hasText(const YAML::Node& n) {
  return n.IsScalar() || n.IsNull();
}

// The value of the first entry whose key text is key.
std::optional<YAML::Node> valueOf(const YAML::Node& m, std::string_view key, Budget& b) {
  if (!m.IsMap()) return std::nullopt;
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (!b.take(1)) return std::nullopt;
    const YAML::Node k = it->first;
    if (hasText(k) && k.Scalar() == key) return it->second;
  }
  return std::nullopt;
}

// Calls fn with each text of n: a scalar's own, a sequence's scalar items', a mapping's keys'.
// fn returns false to stop early.
template <class Fn>
void eachText(const YAML::Node& n, Budget& b, Fn&& fn) {
  if (hasText(n)) {
    if (b.take(1)) fn(n.Scalar());
    return;
  }
  if (!n.IsSequence() && !n.IsMap()) return;
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!b.take(1)) return;
    const YAML::Node item = n.IsMap() ? YAML::Node(it->first) : YAML::Node(*it);
    if (hasText(item) && !fn(item.Scalar())) return;
  }
}

bool isRisky(std::string_view t) {
  return std::find(RiskyTriggers.begin(), RiskyTriggers.end(), t) != RiskyTriggers.end();
}

// Whether the job may be picked up by a runner carrying one of own (lower-cased).
bool mayLand(const YAML::Node& job, const std::vector<std::string>& own, Budget& b) {
  if (!job.IsMap()) return false;
  // A reusable workflow's jobs may run anywhere.
  if (valueOf(job, "uses", b)) return true;
  std::optional<YAML::Node> runsOn = valueOf(job, "runs-on", b);
  if (!runsOn) return false;
  std::optional<YAML::Node> labels = runsOn;
  if (runsOn->IsMap()) {
    // A runner group can hold any runner.
    if (valueOf(*runsOn, "group", b)) return true;
    labels = valueOf(*runsOn, "labels", b);
    if (!labels) return false;
  }
  bool lands = false;
  eachText(*labels, b, [&](const std::string& label) {
    if (!b.take(label.size())) return false;
    // An expression can name any runner.
    if (label.find("${{") != std::string::npos) {
      lands = true;
      return false;
    }
    const std::string key = base::ASCIILower(fleet::TrimSpace(label));
    lands = std::find(own.begin(), own.end(), key) != own.end();
    return !lands;
  });
  return lands;
}

base::Result<std::vector<Finding>> scanDocument(std::string_view file, const YAML::Node& doc,
                                                std::span<const std::string> labels) {
  if (doc.IsNull()) return std::vector<Finding>{};
  if (!doc.IsMap()) {
    return base::Fail(detail::faultOf(
        fmt::format("{}: workflow is not a mapping", file),
        fmt::format("make {} a mapping of on: and jobs: on the default branch", file)));
  }

  Budget b;
  // A trigger named twice is still one trigger.
  std::vector<std::string> hits;
  if (std::optional<YAML::Node> on = valueOf(doc, "on", b)) {
    eachText(*on, b, [&](const std::string& t) {
      if (isRisky(t) && std::find(hits.begin(), hits.end(), t) == hits.end()) hits.push_back(t);
      return true;
    });
  }

  std::vector<Finding> finds;
  std::optional<YAML::Node> jobs;
  if (!hits.empty()) jobs = valueOf(doc, "jobs", b);
  if (jobs && jobs->IsMap()) {
    std::vector<std::string> own{std::string(SelfHostedLabel)};
    for (const std::string& l : labels)
      own.push_back(base::ASCIILower(l));
    for (auto it = jobs->begin(); it != jobs->end() && !b.spent(); ++it) {
      if (!b.take(1) || !mayLand(it->second, own, b)) continue;
      const YAML::Node key = it->first;
      const std::string name = hasText(key) ? key.Scalar() : std::string();
      if (!b.take(name.size() * hits.size())) break;
      for (const std::string& hit : hits) {
        finds.push_back(Finding{std::string(file), hit, name});
      }
    }
  }
  if (b.spent()) {
    return base::Fail(detail::faultOf(
        fmt::format("{}: workflow is too complex to check", file),
        fmt::format("simplify {} on the default branch (fewer aliases of large anchored nodes)",
                    file)));
  }
  return finds;
}

// A file the parser refused: where, and that its YAML wants mending there.
std::unexpected<base::Error> parseFault(std::string_view file, std::string_view why,
                                        std::string_view where) {
  return base::Fail(
      detail::faultOf(fmt::format("{}: parse workflow: {}", file, why),
                      fmt::format("correct the YAML of {}{} on the default branch", file, where)));
}

}  // namespace

base::Result<std::vector<Finding>> ScanWorkflow(std::string_view file, std::string_view data,
                                                std::span<const std::string> labels) {
  // yaml-cpp reports every fault by throwing, deep nesting included; it stops there.
  try {
    const YAML::Node doc = YAML::Load(std::string(data));
    return scanDocument(file, doc, labels);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return parseFault(file, e.msg, "");
    return parseFault(
        file, fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg),
        fmt::format(" at line {}", e.mark.line + 1));
  } catch (const std::exception& e) {
    return parseFault(file, e.what(), "");
  }
}

}  // namespace skeldrin::publicguard
