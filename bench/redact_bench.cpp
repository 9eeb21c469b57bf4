// The redactor's speed and memory: a realistic 16 MB job log (timestamped steps, compiler, test
// and coloured output, JSON records, requests, now and then a secret), cleaned in one call and
// line by line as the daemon cleans a runner's output, and the worst inputs found (runs of
// backslashes, a line break after every character), each cleaned in one call. Prints key=value
// lines (MB/s, best of BENCH_REDACT_ROUNDS rounds; the peak memory of a process holding one
// redactor) for scripts/bench; the sizes are BENCH_REDACT_LOG_MB and BENCH_REDACT_WORST_MB.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/redact/redact.h"

namespace {

size_t setting(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// The same numbers on every run.
struct Random {
  uint64_t state;
  uint64_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

std::string hex(Random& r, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += "0123456789abcdef"[r.Below(16)];
  return out;
}

std::string word(Random& r, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += static_cast<char>('a' + r.Below(26));
  return out;
}

// A job log as a runner writes it: timestamped lines of steps, compiler and test output, paths,
// links, hashes, the masked and the odd unmasked secret.
std::string jobLog(size_t bytes) {
  Random r{87};
  std::string log;
  log.reserve(bytes + 256);
  while (log.size() < bytes) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2024-05-01T10:%02zu:%02zu.%07zuZ ", r.Below(60),
                  r.Below(60), r.Below(10000000));
    std::string line = stamp;
    switch (r.Below(18)) {
      case 0:
        line += "##[group]Run actions/checkout@v4";
        break;
      case 1:
        line += "  token: ***";
        break;
      case 2:
        line += "[" + std::to_string(r.Below(400)) +
                "/400] Building CXX object src/CMakeFiles/app.dir/" + word(r, 8) + "/" +
                word(r, 6) + ".cpp.o";
        break;
      case 3:
        line += "/home/runner/work/web/web/src/" + word(r, 7) +
                ".cpp:" + std::to_string(r.Below(900)) + ":12: warning: unused variable '" +
                word(r, 5) + "' [-Wunused-variable]";
        break;
      case 4:
        line += "  \u2713 " + word(r, 6) + " renders the " + word(r, 5) + " page (" +
                std::to_string(r.Below(200)) + " ms)";
        break;
      case 5:
        line += "HEAD is now at " + hex(r, 7) + " Merge pull request #" +
                std::to_string(r.Below(9000)) + " from acme/" + word(r, 6);
        break;
      case 6:
        line += "Downloading https://registry.npmjs.org/" + word(r, 6) + "/-/" + word(r, 6) +
                "-1.2." + std::to_string(r.Below(30)) + ".tgz?cache=" + hex(r, 12);
        break;
      case 7:
        line += "{\"level\":\"info\",\"msg\":\"request\",\"path\":\"/api/" + word(r, 5) +
                "\",\"status\":200,\"ms\":" + std::to_string(r.Below(90)) + "}";
        break;
      case 8:
        line += "commit " + hex(r, 40);
        break;
      case 9:
        line += "env: PATH=/usr/local/bin:/usr/bin:/bin HOME=/home/runner CI=true RUNNER_OS=Linux";
        break;
      case 10:
        // The odd secret a step prints unmasked.
        line += r.Below(4) == 0 ? "export GITHUB_TOKEN=ghp_" + word(r, 36)
                                : "curl -H 'Authorization: Bearer " + word(r, 40) + "' https://x";
        break;
      case 11:
        line += "npm WARN deprecated " + word(r, 8) + "@2.0.0: use " + word(r, 6) + " instead";
        break;
      case 12:
        line += "password: not set; retrying in 5s (attempt 2 of 3)";
        break;
      case 13:
        // A test runner's and grep's colours.
        line += "\x1b[32m\xe2\x9c\x93\x1b[0m " + word(r, 7) + " \x1b[2m(" +
                std::to_string(r.Below(90)) + "ms)\x1b[0m \x1b[01;31m\x1b[K" + word(r, 5) +
                "\x1b[m\x1b[K";
        break;
      case 14:
        line += "POST /api/v1/" + word(r, 6) + "?page=" + std::to_string(r.Below(9)) +
                " HTTP/1.1 201 " + std::to_string(r.Below(900)) + "ms ua=\"curl/8.5.0\"";
        break;
      default:
        line += "    at " + word(r, 6) + " (node:internal/" + word(r, 5) + ":" +
                std::to_string(r.Below(500)) + ":" + std::to_string(r.Below(40)) + ")";
        break;
    }
    log += line + "\n";
  }
  return log;
}

// The worst inputs found: runs of backslashes (each may open an escape), a line break after
// every character (each a seam), both in turn, values after a secret's name that open and
// never close, and documents whose every line names a secret: list items, lists under a name,
// one anchor's name anchored again and aliased, deeper names, quotes never closed.
std::vector<std::pair<std::string, std::string>> worstInputs(size_t bytes) {
  std::string backslashes(bytes, '\\');
  std::string breaks;
  std::string both;
  for (size_t i = 0; breaks.size() < bytes; ++i)
    breaks += std::string(1, static_cast<char>('a' + i % 26)) + "\n";
  while (both.size() < bytes) {
    both += std::string(64, '\\');
    for (int i = 0; i < 32; ++i)
      both += std::string(1, static_cast<char>('a' + i)) + (i % 2 == 0 ? "\n" : "\\\n");
  }
  std::string opened;
  while (opened.size() < bytes)
    opened += "{\"password\": [\"a";
  std::string documents;
  for (size_t depth = 0; documents.size() < bytes; depth = (depth + 1) % 64)
    documents += "- password:\necho token:\n  - v4lue-S3cret\na: &x v4lue-S3cret\napi_key: *x\n" +
                 std::string(depth, ' ') + "secret:\npassword: \"v4lue-S3cret\n";
  return {{"backslashes", backslashes},
          {"breaks", breaks},
          {"both", both},
          {"opened", opened},
          {"documents", documents}};
}

// The best of rounds of cleaning text line by line, as the daemon cleans a runner's output, in
// MB/s.
double linesMegabytesPerSecond(const skeldrin::redact::Redactor& r, const std::string& text,
                               size_t rounds) {
  double best = 0;
  for (size_t i = 0; i < rounds; ++i) {
    size_t kept = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      kept += r.String(std::string_view(text).substr(pos, end - pos)).size();
      pos = end + 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (kept == 0) std::abort();
    best = std::max(best, static_cast<double>(text.size()) / 1e6 / took.count());
  }
  return best;
}

// The process's peak resident memory so far, in KiB.
long peakKilobytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The best of rounds of cleaning text once, in MB/s.
double megabytesPerSecond(const skeldrin::redact::Redactor& r, const std::string& text,
                          size_t rounds) {
  double best = 0;
  for (size_t i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = r.String(text);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (out.empty()) std::abort();
    best = std::max(best, static_cast<double>(text.size()) / 1e6 / took.count());
  }
  return best;
}

}  // namespace

int main() {
  const size_t rounds = std::max<size_t>(1, setting("BENCH_REDACT_ROUNDS", 3));
  skeldrin::redact::Redactor r("/home/runner");
  // The daemon holds its admin token.
  r.Hold("Qm9va2tlZXBlci1hZG1pbi10b2tlbi12YWx1ZS0wMTI");
  // A process that holds one redactor, after its first lines: the rules and their caches.
  for (const char* line : {"2024-05-01T10:00:00.1234567Z ##[group]Run actions/checkout@v4",
                           "export GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789",
                           "{\"level\":\"info\",\"msg\":\"request\",\"status\":200}"})
    if (r.String(line).empty()) std::abort();
  std::printf("redactor_peak_kb=%ld\n", peakKilobytes());
  const std::string log = jobLog(setting("BENCH_REDACT_LOG_MB", 16) << 20);
  std::printf("log_bytes=%zu\nlog_mb_per_s=%.2f\n", log.size(), megabytesPerSecond(r, log, rounds));
  std::printf("log_lines_mb_per_s=%.2f\n", linesMegabytesPerSecond(r, log, rounds));
  double worst = 0;
  std::string worstName;
  for (const auto& [name, text] : worstInputs(setting("BENCH_REDACT_WORST_MB", 4) << 20)) {
    const double speed = megabytesPerSecond(r, text, rounds);
    std::printf("%s_mb_per_s=%.2f\n", name.c_str(), speed);
    if (worstName.empty() || speed < worst) {
      worst = speed;
      worstName = name;
    }
  }
  std::printf("worst_bytes=%zu\nworst=%s\nworst_mb_per_s=%.2f\n",
              static_cast<size_t>(setting("BENCH_REDACT_WORST_MB", 4) << 20), worstName.c_str(),
              worst);
  return 0;
}
