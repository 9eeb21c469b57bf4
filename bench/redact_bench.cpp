// The redactor's speed and memory. With no argument: a 16 MB job log (timestamped steps,
// compiler, test and coloured output, JSON records, requests, now and then a secret), cleaned in
// one call and line by line as the daemon cleans a runner's output, and the worst inputs found
// (runs of backslashes, a line break after every character), each cleaned in one call. Prints
// key=value lines (MB/s, best of BENCH_REDACT_ROUNDS rounds; the peak memory of a process holding
// one redactor) for scripts/bench; the sizes are BENCH_REDACT_LOG_MB and BENCH_REDACT_WORST_MB.
//
//   skeldrin-redact-bench write DIR: writes the mixed logs, DIR/<mix>.log, BENCH_REDACT_MIX_MB
//   each (8), the same bytes on every run; prints each mix's name and what it holds
//   skeldrin-redact-bench whole FILE: FILE cleaned in one call; its MB/s, the process's peak
//   memory, and that peak above the memory it had with the text read
//   skeldrin-redact-bench lines FILE: FILE read a piece at a time and cleaned line by line, as
//   the daemon cleans a runner's output; its MB/s and the process's peak memory
//
// The mixes are written by this tree's program and measured by each commit's build of it, so
// every redactor compared cleans the same bytes.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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

std::string alnum(Random& r, size_t n) {
  static constexpr std::string_view kAlnum =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += kAlnum[r.Below(kAlnum.size())];
  return out;
}

std::string number(Random& r, size_t below) {
  return std::to_string(r.Below(below));
}

template <size_t N>
std::string_view pick(Random& r, const std::string_view (&from)[N]) {
  return from[r.Below(N)];
}

std::string base64(std::string_view in) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// The secrets a daemon holds by value (its GitHub and admin tokens), and a runner's JIT
// configuration (base64 of a JSON document of base64 values, as GitHub hands it out).
struct Held {
  std::string github;
  std::string admin = "Qm9va2tlZXBlci1hZG1pbi10b2tlbi12YWx1ZS0wMTI";
  std::string jit;
};

const Held& held() {
  static const Held h = [] {
    Random r{20261218};
    Held out;
    out.github = "ghp_" + alnum(r, 36);
    out.jit = base64("{\".runner\":\"" + base64(alnum(r, 300)) + "\",\".credentials\":\"" +
                     base64(alnum(r, 450)) + "\",\".credentials_rsaparams\":\"" +
                     base64(alnum(r, 900)) + "\"}");
    return out;
  }();
  return h;
}

std::string stamp(Random& r) {
  char out[40];
  std::snprintf(out, sizeof out, "2026-12-18T07:%02zu:%02zu.%07zuZ ", r.Below(60), r.Below(60),
                r.Below(10000000));
  return out;
}

// A line with a token or a held secret, in the forms a step or a tool prints them.
std::string secretLine(Random& r) {
  const Held& h = held();
  switch (r.Below(8)) {
    case 0:
      return "export GITHUB_TOKEN=ghp_" + alnum(r, 36);
    case 1:
      return "curl -sS -H 'Authorization: Bearer " + h.github +
             "' https://api.github.com/repos/acme/web/actions/runners";
    case 2:
      return "git remote set-url origin https://x-access-token:ghs_" + alnum(r, 36) +
             "@github.com/acme/web.git";
    case 3:
      // A proxy that echoes the credentials it refused.
      return "github POST /repos/acme/web/actions/runners/generate-jitconfig: HTTP 407: "
             "{\"message\":\"denied\",\"authorization\":\"Basic " +
             base64("x-access-token:" + h.github) + "\"}";
    case 4:
      return "./run.sh --jitconfig " + h.jit;
    case 5:
      return "curl -H \"Authorization: Bearer " + h.admin +
             "\" http://127.0.0.1:8825/api/drain -> 204";
    case 6:
      return "  GH_TOKEN: github_pat_" + alnum(r, 22) + "_" + alnum(r, 59);
    default:
      return "Authorization: token gho_" + alnum(r, 36);
  }
}

// Job lines with their stamps: steps, compiler, test and coloured output, stack frames.
std::string stepLine(Random& r) {
  std::string line = stamp(r);
  switch (r.Below(10)) {
    case 0:
      return line + "##[group]Run " +
             std::string(
                 pick(r, {"actions/checkout@v4", "actions/setup-node@v4", "cmake --build build -j4",
                          "npm ci", "ctest --output-on-failure"}));
    case 1:
      return line + "##[endgroup]";
    case 2:
      return line + "[" + number(r, 400) + "/400] Building CXX object src/CMakeFiles/app.dir/" +
             word(r, 8) + "/" + word(r, 6) + ".cpp.o";
    case 3:
      return line + "/home/runner/work/web/web/src/" + word(r, 7) + ".cpp:" + number(r, 900) +
             ":12: warning: unused variable '" + word(r, 5) + "' [-Wunused-variable]";
    case 4:
      return line + "  \u2713 " + word(r, 6) + " renders the " + word(r, 5) + " page (" +
             number(r, 200) + " ms)";
    case 5:
      return line + "\x1b[32m\xe2\x9c\x93\x1b[0m " + word(r, 7) + " \x1b[2m(" + number(r, 90) +
             "ms)\x1b[0m \x1b[01;31m\x1b[K" + word(r, 5) + "\x1b[m\x1b[K";
    case 6:
      return line + "npm WARN deprecated " + word(r, 8) + "@2.0." + number(r, 9) + ": use " +
             word(r, 6) + " instead";
    case 7:
      return line + "    at " + word(r, 6) + " (node:internal/" + word(r, 5) + ":" +
             number(r, 500) + ":" + number(r, 40) + ")";
    case 8:
      return line + "  " + std::string(pick(r, {"token", "password", "api-key"})) + ": ***";
    default:
      return line + "Test #" + number(r, 300) + ": " + word(r, 9) + " ........   Passed    " +
             number(r, 9) + "." + number(r, 99) + " sec";
  }
}

// The daemon's own JSON records.
std::string recordLine(Random& r) {
  static constexpr std::string_view kMessages[] = {"slot backing off",
                                                   "capacity planned",
                                                   "poll recovered",
                                                   "deleted runner registration",
                                                   "runner registered",
                                                   "request",
                                                   "slot recycle requested",
                                                   "poll skipped: rate limited",
                                                   "line"};
  const std::string_view msg = pick(r, kMessages);
  char time[32];
  std::snprintf(time, sizeof time, "2026-12-18T07:%02zu:%02zu.%03zuZ", r.Below(60), r.Below(60),
                r.Below(1000));
  std::string out = "{\"time\":\"" + std::string(time) + "\",\"level\":\"" +
                    std::string(pick(r, {"INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"})) +
                    "\",\"msg\":\"" + std::string(msg) + "\"";
  if (msg == "request")
    return out + ",\"method\":\"GET\",\"path\":\"/api/" +
           std::string(pick(r, {"status", "runners", "history"})) +
           "\",\"status\":200,\"bytes\":" + number(r, 90000) + ",\"took\":\"" + number(r, 9) + "." +
           number(r, 999) + "ms\",\"remote\":\"192.168.1." + number(r, 250) + ":" +
           number(r, 65000) + "\"}";
  if (msg == "line")
    return out + ",\"slot\":" + number(r, 32) + ",\"runner\":\"skeldrin-build-" + number(r, 32) +
           "-" + hex(r, 6) + "\",\"stream\":\"stdout\",\"text\":\"" + stamp(r) + "Job " +
           word(r, 6) + " completed with result: Succeeded\"}";
  out += ",\"slot\":" + number(r, 32) + ",\"runner_id\":" + number(r, 900000) +
         ",\"target\":\"acme/" + word(r, 6) + "\"";
  if (r.Below(3) == 0)
    out += ",\"err\":\"github POST /repos/acme/web/actions/runners/generate-jitconfig: HTTP " +
           std::string(pick(r, {"502: bad gateway",
                                "422: {\\\"message\\\":\\\"Validation "
                                "Failed\\\"}",
                                "403: API rate limit exceeded"})) +
           "\",\"until\":\"2026-12-18T08:0" + number(r, 10) + ":00Z\"";
  return out + ",\"took\":\"" + number(r, 3) + "." + number(r, 999) + "s\"}";
}

// HTTP request lines: an access log, and curl's view of a request and its answer.
std::string requestLine(Random& r) {
  switch (r.Below(8)) {
    case 0:
    case 1:
      return "192.168.1." + number(r, 250) + " - - [18/Dec/2026:07:" + number(r, 60) + ":" +
             number(r, 60) + " +0000] \"GET /api/" +
             std::string(pick(r, {"status", "events", "runners", "history"})) +
             "?since=" + number(r, 99999) + " HTTP/1.1\" 200 " + number(r, 90000) +
             " \"-\" \"Skeldrin/1." + number(r, 9) + " (Qt 6.4)\"";
    case 2:
      return "> POST /repos/acme/" + word(r, 5) + "/actions/runners/generate-jitconfig HTTP/2";
    case 3:
      return "> " +
             std::string(pick(r, {"Host: api.github.com", "Accept: application/vnd.github+json",
                                  "X-GitHub-Api-Version: 2022-11-28", "User-Agent: skeldrin/1.4",
                                  "Authorization: ***"}));
    case 4:
      return "< HTTP/2 " + std::string(pick(r, {"200", "201", "204", "304", "404", "422"}));
    case 5:
      return "< x-ratelimit-remaining: " + number(r, 5000) + "\r";
    case 6:
      return "< etag: W/\"" + hex(r, 64) + "\"";
    default:
      return "< link: <https://api.github.com/repositories/" + number(r, 999999) +
             "/actions/runs?per_page=100&page=" + number(r, 9) +
             ">; rel=\"next\", <https://api.github.com/repositories/" + number(r, 999999) +
             "/actions/runs?per_page=100&page=" + number(r, 99) + ">; rel=\"last\"";
  }
}

// Environment listings: env, declare -x and a step's env block, the odd empty value.
std::string envLine(Random& r) {
  switch (r.Below(12)) {
    case 0:
      return "PATH=/home/runner/.local/bin:/opt/hostedtoolcache/node/20." + number(r, 9) +
             ".0/x64/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    case 1:
      return "GITHUB_SHA=" + hex(r, 40);
    case 2:
      return "GITHUB_RUN_ID=" + number(r, 1000000000);
    case 3:
      return "RUNNER_NAME=skeldrin-build-" + number(r, 32) + "-" + hex(r, 6);
    case 4:
      return "declare -x " + std::string(pick(r, {"LANG", "LC_ALL", "TERM"})) + "=\"" +
             std::string(pick(r, {"C.UTF-8", "en_US.UTF-8", "xterm-256color"})) + "\"";
    case 5:
      return "  " + std::string(pick(r, {"NODE_OPTIONS", "CMAKE_BUILD_TYPE", "CC", "RUST_LOG"})) +
             ": " +
             std::string(
                 pick(r, {"--max-old-space-size=4096", "Release", "clang-16", "info,hyper=warn"}));
    case 6:
      return std::string(
          pick(r, {"GITHUB_TOKEN=***", "ACTIONS_RUNTIME_TOKEN=***", "NPM_TOKEN=***"}));
    case 7:
      return "GITHUB_WORKSPACE=/home/runner/work/" + word(r, 5) + "/" + word(r, 5);
    case 8:
      return "GITHUB_REF=refs/" + std::string(pick(r, {"heads/main", "pull/"})) + number(r, 9000) +
             "/merge";
    case 9:
      return "OLDPWD=";
    case 10:
      return "ImageOS=ubuntu22";
    default:
      return "RUNNER_TOOL_CACHE=/opt/hostedtoolcache";
  }
}

// Prose after secrets' names: status words, sentences, a name and then why.
std::string proseLine(Random& r) {
  static constexpr std::string_view kNames[] = {"token",   "password", "GITHUB_TOKEN", "secret",
                                                "api_key", "GH_TOKEN", "credentials",  "Token"};
  static constexpr std::string_view kTails[] = {
      "not set; retrying in 5s (attempt 2 of 3)",
      "is required to publish the release, skipping this step",
      "expires in 29 days, renew it under Settings",
      "has no workflow scope, so the push of .github/workflows was refused",
      "was rotated on 2026-12-01 by the security team",
      "missing",
      "permissions are read-only for pull requests from forks",
      "found in 0 of 214 files scanned"};
  const std::string_view name = pick(r, kNames);
  switch (r.Below(4)) {
    case 0:
      return std::string(name) + ": " + std::string(pick(r, kTails));
    case 1:
      return "Warning: the " + std::string(name) + " " + std::string(pick(r, kTails));
    case 2:
      return "Error: " + std::string(name) + " " + std::string(pick(r, kTails)) + " (" +
             word(r, 6) + ")";
    default:
      return "The " + std::string(name) + " of " + word(r, 7) + " " + std::string(pick(r, kTails)) +
             "; see https://docs.github.com/en/actions/" + word(r, 8);
  }
}

// Percent, HTML and backslash escapes: query strings, a page's text, JSON in a string, Windows
// paths.
std::string escapeLine(Random& r) {
  switch (r.Below(5)) {
    case 0:
      return "GET /search?q=" + word(r, 5) + "%20" + word(r, 6) + "%2F" + word(r, 4) + "%3D%22" +
             number(r, 99) + "%22&page=" + number(r, 9) + "&sort=updated%3Adesc";
    case 1:
      return "&lt;a href=&quot;/acme/" + word(r, 5) + "/pull/" + number(r, 9000) +
             "&quot;&gt;Fix &amp; test the " + word(r, 6) + " &#8211; part " + number(r, 9) +
             "&lt;/a&gt;";
    case 2:
      return "{\"body\":\"{\\\"name\\\":\\\"" + word(r, 6) + "\\\",\\\"path\\\":\\\"C:\\\\\\\\" +
             word(r, 5) + "\\\\\\\\bin\\\"}\\n\\tnext \\u00e9t\\u00e9\"}";
    case 3:
      return "D:\\a\\" + word(r, 5) + "\\" + word(r, 5) + "\\src\\" + word(r, 7) + ".cpp(" +
             number(r, 900) + "): warning C4996: '" + word(r, 6) + "': was declared deprecated";
    default:
      return "printf '%s\\n' \"" + word(r, 6) +
             "\" | sed -e 's/\\([0-9]\\+\\)\\.\\([0-9]\\+\\)/\\1/'";
  }
}

// Commit ids: git's output, merges, digests of images.
std::string commitLine(Random& r) {
  switch (r.Below(7)) {
    case 0:
      return "commit " + hex(r, 40);
    case 1:
      return hex(r, 7) + " Merge pull request #" + number(r, 9000) + " from acme/" + word(r, 6);
    case 2:
      return "HEAD is now at " + hex(r, 7) + " " + word(r, 6) + " the " + word(r, 5);
    case 3:
      return " * branch            " + hex(r, 40) + " -> FETCH_HEAD";
    case 4:
      return hex(r, 12) + ": Pull complete";
    case 5:
      return "Digest: sha256:" + hex(r, 64);
    default:
      return "Checking out " + hex(r, 40) + " (refs/remotes/pull/" + number(r, 9000) + "/merge)";
  }
}

using LineMaker = std::function<std::string(Random&)>;

// A mix: its name, what it holds, and its line; a line drawn now and then holds a secret.
struct Mix {
  std::string_view name;
  std::string_view what;
  LineMaker line;
};

std::vector<Mix> mixes() {
  std::vector<Mix> out = {
      {"steps", "job lines with their stamps", stepLine},
      {"records", "the daemon's JSON records", recordLine},
      {"requests", "HTTP request lines", requestLine},
      {"environment", "environment listings", envLine},
      {"prose", "prose after secrets' names", proseLine},
      {"escapes", "percent, HTML and backslash escapes", escapeLine},
      {"commits", "commit ids", commitLine},
      {"secrets", "job lines, one in eight with a token or a held secret",
       [](Random& r) { return r.Below(8) == 0 ? stamp(r) + secretLine(r) : stepLine(r); }},
  };
  std::vector<LineMaker> parts;
  for (const Mix& m : out)
    parts.push_back(m.line);
  out.push_back({"all", "all of them, a line of each in turn at random",
                 [parts](Random& r) { return parts[r.Below(parts.size())](r); }});
  return out;
}

// A mix's log of about bytes: its lines, one in 400 holding a token or a held secret.
std::string mixLog(const Mix& m, size_t bytes) {
  // Its seed: the FNV-1a hash of its name.
  Random r{14695981039346656037ULL};
  for (const char c : m.name)
    r.state = (r.state ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  std::string log;
  log.reserve(bytes + 4096);
  while (log.size() < bytes) {
    log += r.Below(400) == 0 ? secretLine(r) : m.line(r);
    log += '\n';
  }
  return log;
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

// The process's resident memory now, in KiB.
long residentKilobytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The redactor as the daemon holds it: its home, its admin and GitHub tokens held (and with
// BENCH_REDACT_HOLD_JIT=1 a runner's JIT configuration), its first lines cleaned.
void holdAsTheDaemon(skeldrin::redact::Redactor& r) {
  r.Hold(held().admin);
  r.Hold(held().github);
  if (setting("BENCH_REDACT_HOLD_JIT", 0) != 0) r.Hold(held().jit);
  for (const char* line : {"2024-05-01T10:00:00.1234567Z ##[group]Run actions/checkout@v4",
                           "export GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789",
                           "{\"level\":\"info\",\"msg\":\"request\",\"status\":200}"})
    if (r.String(line).empty()) std::abort();
}

std::FILE* openOrExit(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "skeldrin-redact-bench: cannot read %s: %s\n", path, std::strerror(errno));
    std::exit(1);
  }
  return f;
}

// write DIR: every mix's log, and a line naming each.
int writeMixes(const std::string& dir) {
  const size_t bytes = setting("BENCH_REDACT_MIX_MB", 8) << 20;
  for (const Mix& m : mixes()) {
    const std::string path = dir + "/" + std::string(m.name) + ".log";
    std::ofstream out(path, std::ios::binary);
    out << mixLog(m, bytes);
    if (!out.flush()) {
      std::fprintf(stderr, "skeldrin-redact-bench: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%.*s=%.*s\n", static_cast<int>(m.name.size()), m.name.data(),
                static_cast<int>(m.what.size()), m.what.data());
  }
  return 0;
}

// whole FILE: the file cleaned in one call, the best of rounds.
int measureWhole(const char* path) {
  const size_t rounds = std::max<size_t>(1, setting("BENCH_REDACT_ROUNDS", 3));
  skeldrin::redact::Redactor r("/home/runner");
  holdAsTheDaemon(r);
  std::FILE* f = openOrExit(path);
  std::fseek(f, 0, SEEK_END);
  std::string text(static_cast<size_t>(std::ftell(f)), '\0');
  std::fseek(f, 0, SEEK_SET);
  const size_t got = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  if (got != text.size()) std::abort();
  const long withText = residentKilobytes();
  std::printf("bytes=%zu\nmb_per_s=%.2f\n", text.size(), megabytesPerSecond(r, text, rounds));
  std::printf("peak_kb=%ld\nabove_text_kb=%ld\n", peakKilobytes(), peakKilobytes() - withText);
  return 0;
}

// lines FILE: the file read a piece at a time and cleaned line by line, the best of rounds; only
// the cleaning is timed.
int measureLines(const char* path) {
  const size_t rounds = std::max<size_t>(1, setting("BENCH_REDACT_ROUNDS", 3));
  skeldrin::redact::Redactor r("/home/runner");
  holdAsTheDaemon(r);
  std::printf("first_kb=%ld\n", peakKilobytes());
  std::vector<char> piece(256 << 10);
  std::string line;
  size_t bytes = 0;
  double best = 0;
  for (size_t round = 0; round < rounds; ++round) {
    std::FILE* f = openOrExit(path);
    std::chrono::duration<double> took{};
    size_t kept = 0;
    bytes = 0;
    for (size_t n; (n = std::fread(piece.data(), 1, piece.size(), f)) > 0;) {
      bytes += n;
      const std::string_view text(piece.data(), n);
      const auto start = std::chrono::steady_clock::now();
      size_t pos = 0;
      for (size_t end; (end = text.find('\n', pos)) != std::string_view::npos; pos = end + 1) {
        if (line.empty()) {
          kept += r.String(text.substr(pos, end - pos)).size();
        } else {
          line.append(text.substr(pos, end - pos));
          kept += r.String(line).size();
          line.clear();
        }
      }
      took += std::chrono::steady_clock::now() - start;
      line.append(text.substr(pos));
    }
    std::fclose(f);
    if (!line.empty()) {
      const auto start = std::chrono::steady_clock::now();
      kept += r.String(line).size();
      took += std::chrono::steady_clock::now() - start;
      line.clear();
    }
    if (kept == 0) std::abort();
    best = std::max(best, static_cast<double>(bytes) / 1e6 / took.count());
  }
  std::printf("bytes=%zu\nmb_per_s=%.2f\npeak_kb=%ld\n", bytes, best, peakKilobytes());
  return 0;
}

// With no argument: the job log and the worst inputs.
int measureJobLogAndWorst() {
  const size_t rounds = std::max<size_t>(1, setting("BENCH_REDACT_ROUNDS", 3));
  skeldrin::redact::Redactor r("/home/runner");
  // A process that holds one redactor, after its first lines: the rules and their caches.
  holdAsTheDaemon(r);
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
}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode.empty()) return measureJobLogAndWorst();
  if (argc == 3 && mode == "write") return writeMixes(argv[2]);
  if (argc == 3 && mode == "whole") return measureWhole(argv[2]);
  if (argc == 3 && mode == "lines") return measureLines(argv[2]);
  std::fprintf(stderr, "usage: skeldrin-redact-bench [write DIR | whole FILE | lines FILE]\n");
  return 2;
}
