#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/capacity/capacity.h"

namespace skeldrin::capacity {

namespace fs = std::filesystem;
using base::Errorf;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kMeminfo = "/proc/meminfo";
constexpr std::string_view kOnline = "/sys/devices/system/cpu/online";
constexpr std::string_view kCPUDir = "/sys/devices/system/cpu";
// Present on Intel hybrid parts: the logical CPUs of the big cores.
constexpr std::string_view kCoreCPUs = "/sys/devices/cpu_core/cpus";
constexpr std::string_view kProductName = "/sys/class/dmi/id/product_name";

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  s = trim(s);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A kernel CPU list such as "0-3,8,10-11".
Result<std::vector<int>> parseCPUList(std::string_view text) {
  std::vector<int> cpus;
  std::string_view rest = trim(text);
  auto invalid = [&] { return Fail(Errorf("invalid CPU list {}", base::Quote(trim(text)))); };
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    size_t dash = item.find('-');
    auto first = parseNumber<int>(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : parseNumber<int>(item.substr(dash + 1));
    if (!first || !last || *first < 0 || *last < *first) return invalid();
    for (int c = *first;; ++c) {
      cpus.push_back(c);
      if (c == *last) break;
    }
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

class Tree {
 public:
  explicit Tree(fs::path root) : root_(std::move(root)) {}

  fs::path at(std::string_view abs) const { return root_ / fs::path(abs).relative_path(); }
  // The kernel's files read here are a few lines each.
  Result<std::string> read(std::string_view abs) const {
    return base::ReadFile(at(abs), base::FileBytes(1 << 20));
  }
  Result<std::string> cpuFile(int cpu, std::string_view name) const {
    return read(fmt::format("{}/cpu{}/{}", kCPUDir, cpu, name));
  }

 private:
  fs::path root_;
};

Result<uint64_t> memTotal(const Tree& tree) {
  auto text = tree.read(kMeminfo);
  if (!text) return Fail(text.error());
  return MeminfoBytes(*text, "MemTotal");
}

// Physical cores among the given logical CPUs. SMT siblings list the same set of CPUs, so a core
// is known by the lowest CPU of its set; core_id alone repeats across Arm clusters. A CPU whose
// topology cannot be read counts as a core of its own.
int64_t physicalCores(const Tree& tree, const std::vector<int>& cpus) {
  std::set<int> cores;
  for (int cpu : cpus) {
    auto text = tree.cpuFile(cpu, "topology/core_cpus_list");
    if (!text) text = tree.cpuFile(cpu, "topology/thread_siblings_list");
    auto siblings = text ? parseCPUList(*text) : Result<std::vector<int>>(std::vector<int>{});
    cores.insert(siblings && !siblings->empty() ? siblings->front() : cpu);
  }
  return static_cast<int64_t>(cores.size());
}

// The logical CPUs of the big cores when the CPU is hybrid; empty when it is not.
std::vector<int> bigCPUs(const Tree& tree, const std::vector<int>& online) {
  if (auto text = tree.read(kCoreCPUs)) {
    if (auto listed = parseCPUList(*text); listed && !listed->empty()) {
      std::vector<int> big;
      std::set_intersection(listed->begin(), listed->end(), online.begin(), online.end(),
                            std::back_inserter(big));
      if (!big.empty()) return big;
    }
  }
  // Elsewhere (Arm big.LITTLE and the like) the kernel rates each CPU's capacity. Cores within a
  // fifth of the fastest count as big, so small per-core differences between otherwise equal
  // cores do not make a CPU hybrid.
  std::map<int, int64_t> capacity;
  for (int cpu : online) {
    auto text = tree.cpuFile(cpu, "cpu_capacity");
    auto value = text ? parseNumber<int64_t>(*text) : std::nullopt;
    if (!value) return {};
    capacity[cpu] = *value;
  }
  if (capacity.empty()) return {};
  int64_t top = 0;
  for (const auto& [cpu, cap] : capacity)
    top = std::max(top, cap);
  std::vector<int> big;
  for (const auto& [cpu, cap] : capacity) {
    if (cap * 5 >= top * 4) big.push_back(cpu);
  }
  if (big.size() == capacity.size()) return {};
  return big;
}

std::string model(const Tree& tree) {
  auto text = tree.read(kProductName);
  if (!text) return "unknown";
  std::string_view name = trim(*text);
  return name.empty() ? "unknown" : std::string(name);
}

Result<capacity::Host> measureHost(const Tree& tree, System& probe, const fs::path& dir) {
  capacity::Host host;
  auto memory = memTotal(tree);
  if (!memory) return Fail(Errorf("read {}: {}", kMeminfo, memory.error()));
  host.MemoryBytes = *memory;

  auto onlineText = tree.read(kOnline);
  if (!onlineText) return Fail(Errorf("read {}: {}", kOnline, onlineText.error()));
  auto online = parseCPUList(*onlineText);
  if (!online) return Fail(Errorf("read {}: {}", kOnline, online.error()));
  if (online->empty()) return Fail(Errorf("read {}: no CPU online", kOnline));
  host.CPUCores = static_cast<int64_t>(online->size());

  std::vector<int> big = bigCPUs(tree, *online);
  host.PerformanceCores = physicalCores(tree, big.empty() ? *online : big);

  host.Model = model(tree);

  auto disk = probe.Disk(dir);
  if (!disk) return Fail(disk.error());
  host.DiskFreeBytes = disk->FreeBytes;
  host.DiskTotalBytes = disk->TotalBytes;
  return host;
}

}  // namespace

Result<uint64_t> MeminfoBytes(std::string_view text, std::string_view key) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with(key) || !line.substr(key.size()).starts_with(':')) continue;
    // "MemTotal:       24682156 kB"; the kernel always counts in kibibytes here.
    std::string_view value = trim(line.substr(key.size() + 1));
    if (!value.ends_with(" kB"))
      return Fail(Errorf("unexpected {} line {}", key, base::Quote(line)));
    auto kib = parseNumber<uint64_t>(value.substr(0, value.size() - 3));
    if (!kib || *kib > UINT64_MAX / 1024)
      return Fail(Errorf("unexpected {} line {}", key, base::Quote(line)));
    return *kib * 1024;
  }
  return Fail(Errorf("no {} line", key));
}

namespace detail {

Result<fs::path> nearestExistingAncestor(const fs::path& dir) {
  if (dir.empty()) return Fail(base::Error("measure free disk: no directory given"));
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec)
    return Fail(Errorf("resolve {}: {}", dir.string(), base::Error(base::ErrnoText(ec.value()))));
  abs = abs.lexically_normal();
  // "/a/b/" normalises to "/a/b/"; drop the empty last element so the parent is "/a".
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  for (fs::path p = abs;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    int err = errno;
    if (err != ENOENT) return Fail(base::PathError("stat", p, err));
    if (p.parent_path() == p) return Fail(Errorf("no existing ancestor of {}", dir.string()));
  }
}

}  // namespace detail

Result<capacity::Disk> System::Disk(const fs::path& dir) {
  auto at = detail::nearestExistingAncestor(dir);
  if (!at) return Fail(at.error());
  struct statvfs st {};
  if (::statvfs(at->c_str(), &st) != 0) {
    int err = errno;
    return Fail(
        Errorf("measure free disk at {}: {}", at->string(), base::Error(base::ErrnoText(err))));
  }
  return capacity::Disk{
      .FreeBytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
      .TotalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
  };
}

Result<capacity::Host> System::Host(const fs::path& dir) {
  auto host = measureHost(Tree(root_), *this, dir);
  if (!host) return Fail(Errorf("detect host resources: {}", host.error()));
  return host;
}

}  // namespace skeldrin::capacity
