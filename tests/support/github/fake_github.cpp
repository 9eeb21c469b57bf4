#include "tests/support/github/fake_github.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace skeldrin::testsupport {

using json = nlohmann::json;
using Route = FakeGitHub::Route;

namespace {

// Folds ASCII letters only, whatever the locale. Header names are stored and looked up through it,
// which makes the lookup case-insensitive.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Gives 0 to 15, or -1 for a character that is not a hex digit; PercentDecode relies on the
// negative value to reject an escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%41" to "A". An escape that is cut short or has a non-hex digit is copied as it stands,
// and '+' stays a plus sign.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so an encoded slash stays inside its segment: "/repos/a%2Fb/c" gives
// "repos", "a/b", "c". A trailing slash adds no segment, but a doubled one gives an empty segment
// in between.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> segs;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (!path.empty()) {
    size_t slash = path.find('/');
    segs.push_back(PercentDecode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes: 5 bytes need 4 * ((5 + 2) / 3) = 8. The
  // NUL that EVP_EncodeBlock appends falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Strict about length: text that is not a multiple of four characters is refused before OpenSSL
// sees it, and so is text that OpenSSL cannot decode.
std::optional<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. "TQ==" decodes
  // to 3 bytes, has 2 padding signs and leaves the single byte "M".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Breaks the text into lines of 60 characters, each ended by a newline, the last one too: 130
// characters become lines of 60, 60 and 10. Clients must therefore skip line breaks when they
// decode file contents.
std::string Wrap60(const std::string& b64) {
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 60) {
    out += b64.substr(i, 60);
    out += '\n';
  }
  return out;
}

json NullIfEmpty(const std::string& s) {
  return s.empty() ? json(nullptr) : json(s);
}

// The shape shared by the runner list and the answer to a new registration. Label ids are just
// positions counted from 1, so they are not unique across runners.
json RunnerJSON(const FakeGitHub::Runner& r) {
  json labels = json::array();
  for (size_t i = 0; i < r.labels.size(); ++i) {
    labels.push_back({{"id", i + 1}, {"name", r.labels[i]}, {"type", "custom"}});
  }
  return {{"id", r.id},         {"name", r.name}, {"os", r.os},
          {"status", r.status}, {"busy", r.busy}, {"labels", labels}};
}

// Falls back to def when the parameter is absent, does not begin with a number or overflows.
// std::stoll stops at the first character that does not fit, so "12x" reads as 12. Callers limit
// the range themselves.
int64_t IntParam(const httplib::Request& req, const char* key, int64_t def) {
  if (!req.has_param(key)) return def;
  try {
    return std::stoll(req.get_param_value(key));
  } catch (...) {
    return def;
  }
}

}  // namespace

std::string_view FakeGitHub::RouteName(Route r) {
  switch (r) {
    case Route::ListRunners:
      return "ListRunners";
    case Route::DeleteRunner:
      return "DeleteRunner";
    case Route::GenerateJITConfig:
      return "GenerateJITConfig";
    case Route::RunnerDownloads:
      return "RunnerDownloads";
    case Route::LatestRunnerRelease:
      return "LatestRunnerRelease";
    case Route::ListRuns:
      return "ListRuns";
    case Route::Repo:
      return "Repo";
    case Route::ForkPRApproval:
      return "ForkPRApproval";
    case Route::Contents:
      return "Contents";
    case Route::User:
      return "User";
    case Route::UserRepos:
      return "UserRepos";
    case Route::UserOrgMemberships:
      return "UserOrgMemberships";
    case Route::Unknown:
      return "Unknown";
  }
  // Reached only by a value outside the enum; the switch has no default so that the compiler can
  // warn about a route without a name.
  return "Unknown";
}

// Builds a reply for ScriptNext or ScriptAlways in the form of GitHub's errors. A status of 0
// would not be sent as an error, since Handle takes it to mean the normal answer.
FakeGitHub::Reply FakeGitHub::Reply::Error(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = json{{"message", message}}.dump();
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return r;
}

// The stored names are already lower case, so only the argument needs folding. An absent header
// and an empty one both give an empty string; HasHeader tells them apart.
std::string FakeGitHub::Request::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool FakeGitHub::Request::HasHeader(std::string_view name) const {
  return headers.contains(Lower(name));
}

// Reads the raw target and returns the decoded value of the first pair whose decoded name matches.
// "?a=1&a=2" gives "1" for "a"; a key without '=' and a missing key both give an empty string.
std::string FakeGitHub::Request::Query(std::string_view key) const {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

// Reverses what the GenerateJITConfig route puts in encoded_jit_config. The keys read here must
// stay the same as those written there: one that is missing or has another type makes the whole
// result empty.
std::optional<FakeGitHub::JITConfig> FakeGitHub::DecodeJITConfig(std::string_view encoded) {
  auto text = Unbase64(encoded);
  if (!text) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the is_object
  // check below refuses.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    JITConfig c;
    c.runnerID = j.at("runner_id").get<int64_t>();
    c.name = j.at("name").get<std::string>();
    c.labels = j.at("labels").get<std::vector<std::string>>();
    c.workFolder = j.at("work_folder").get<std::string>();
    c.runnerGroupID = j.at("runner_group_id").get<int64_t>();
    c.target = j.at("target").get<std::string>();
    c.api = j.at("api").get<std::string>();
    return c;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Everything the server and the tests share. Public methods take mu themselves, while the Answer
// functions and URL() expect the caller to hold it; std::mutex is not recursive, so locking again
// inside them would hang.
struct FakeGitHub::State {
  struct TargetRunners {
    std::vector<Runner> runners;
    // Overrides total_count in the list: unset reports the real number of runners, a negative
    // value leaves the field out, and any other value is sent as it is.
    std::optional<int64_t> total;
  };
  struct RepoRuns {
    std::vector<Run> runs;
    // Keyed by the status filter of the request, with the empty string for an unfiltered list. The
    // values follow the same rule as the runners' total.
    std::map<std::string, int64_t> totals;
  };
  struct File {
    std::string content;
    // When set, the file is answered with this encoding and empty content, whatever content is
    // stored.
    std::optional<std::string> encoding;
    // Replaces the real content length in answers, so a test can claim a large file without
    // storing one.
    std::optional<int64_t> size;
  };
  struct Script {
    Route route;
    std::string scope;
    Reply reply;
    int times;  // < 0: always
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // requests arrived, gates opened, stopping
  // Ends scripted delays and gate waits early; without it a held request would keep its worker
  // busy and Stop could not finish.
  bool stopping = false;
  std::set<std::string> openGates;

  httplib::Server server;
  std::thread thread;
  int port = 0;
  bool running = false;

  std::vector<std::string> tokens;
  // Keyed by the scope that Classify makes, so an organisation's runners are under "org:name" and
  // a repository's under "owner/repo". Setters must be given the same form.
  std::map<std::string, TargetRunners> runners;
  std::vector<JITConfig> issued;
  int64_t nextRunnerID = 1000;
  Presence presence;
  bool refuseBusyDelete = false;
  std::map<std::string, RepoRuns> runs;
  std::map<std::string, RepoInfo> repos;
  // Three cases: no entry answers 404, an entry without a value answers an object lacking
  // approval_policy, and an entry with a value reports it.
  std::map<std::string, std::optional<std::string>> policies;
  // Repository, then full path, then file. Directories are not stored; AnswerContents derives them
  // from the paths.
  std::map<std::string, std::map<std::string, File>> files;
  std::vector<Download> downloads;
  std::optional<Release> release;
  // Searched from the front, and the first entry that fits wins, so the order of adding matters.
  std::deque<Script> scripts;
  std::vector<Request> requests;
  std::optional<User> user;
  std::vector<UserRepo> userRepos;
  std::vector<OrgMembership> memberships;
  std::optional<std::pair<int64_t, std::string>> rateLimit;

  // Empty until a port has been bound. Stop does not clear the port, so the address can still be
  // read afterwards.
  std::string URL() const { return port ? "http://127.0.0.1:" + std::to_string(port) : ""; }

  void Handle(const httplib::Request& req, httplib::Response& res);
  void Answer(Route route, const std::string& scope, const std::vector<std::string>& rest,
              const httplib::Request& req, httplib::Response& res);
  void AnswerContents(const std::string& repo, const std::string& path, httplib::Response& res);
  void AnswerUser(Route route, const httplib::Request& req, httplib::Response& res);
};

namespace {

void SendJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void NotFound(httplib::Response& res) {
  SendJSON(res, 404, {{"message", "Not Found"}});
}

// Which endpoint a path names, its scope ("owner/repo" or "org:name") and what follows it.
Route Classify(const std::string& method, const std::vector<std::string>& segs, std::string& scope,
               std::vector<std::string>& rest) {
  // User endpoints leave scope empty, so a script limited to a scope does not match them.
  if (!segs.empty() && segs[0] == "user") {
    if (method != "GET") return Route::Unknown;
    if (segs.size() == 1) return Route::User;
    if (segs.size() == 2 && segs[1] == "repos") return Route::UserRepos;
    if (segs.size() == 3 && segs[1] == "memberships" && segs[2] == "orgs") {
      return Route::UserOrgMemberships;
    }
    return Route::Unknown;
  }
  // Must come before the general "repos" case, which would read this path as the repository
  // "actions/runner" followed by "releases/latest".
  if (segs.size() == 5 && segs[0] == "repos" && segs[1] == "actions" && segs[2] == "runner" &&
      segs[3] == "releases" && segs[4] == "latest") {
    return method == "GET" ? Route::LatestRunnerRelease : Route::Unknown;
  }
  size_t restAt = 0;
  if (segs.size() >= 3 && segs[0] == "repos") {
    scope = segs[1] + "/" + segs[2];
    restAt = 3;
  } else if (segs.size() >= 2 && segs[0] == "orgs") {
    scope = "org:" + segs[1];
    restAt = 2;
  } else {
    return Route::Unknown;
  }
  rest.assign(segs.begin() + static_cast<std::ptrdiff_t>(restAt), segs.end());
  const bool repo = segs[0] == "repos";
  // Compares the whole remainder, length included, so a longer path does not match by its
  // beginning.
  auto is = [&](std::initializer_list<std::string_view> want) {
    return rest.size() == want.size() && std::equal(want.begin(), want.end(), rest.begin());
  };
  if (rest.empty()) return repo && method == "GET" ? Route::Repo : Route::Unknown;
  if (is({"actions", "runners"})) return method == "GET" ? Route::ListRunners : Route::Unknown;
  if (is({"actions", "runners", "downloads"})) {
    return method == "GET" ? Route::RunnerDownloads : Route::Unknown;
  }
  if (is({"actions", "runners", "generate-jitconfig"})) {
    return method == "POST" ? Route::GenerateJITConfig : Route::Unknown;
  }
  // The fixed names "downloads" and "generate-jitconfig" also have three segments and must be
  // tested first, or they would be taken for runner ids. The id itself is checked only when the
  // route is answered.
  if (rest.size() == 3 && rest[0] == "actions" && rest[1] == "runners") {
    return method == "DELETE" ? Route::DeleteRunner : Route::Unknown;
  }
  // What follows exists for repositories only and is read-only, so organisations and other methods
  // stop here.
  if (!repo || method != "GET") return Route::Unknown;
  if (is({"actions", "runs"})) return Route::ListRuns;
  if (is({"actions", "permissions", "fork-pr-contributor-approval"})) return Route::ForkPRApproval;
  if (rest.size() >= 2 && rest[0] == "contents") return Route::Contents;
  return Route::Unknown;
}

}  // namespace

// The order matters: the request is recorded first, so refused and unknown ones are counted too,
// then the token is checked, and only then is a script used up. The normal answer is built with mu
// held, which gives it one consistent view of the data.
void FakeGitHub::State::Handle(const httplib::Request& req, httplib::Response& res) {
  Request rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.target.substr(0, req.target.find('?'));
  for (const auto& [k, v] : req.headers) {
    std::string name = Lower(k);
    // httplib files the peer's addresses among the headers; they were never sent.
    if (name == "local_addr" || name == "local_port" || name == "remote_addr" ||
        name == "remote_port") {
      continue;
    }
    rec.headers.emplace(std::move(name), v);
  }
  rec.body = req.body;

  std::string scope;
  std::vector<std::string> rest;
  rec.route = Classify(req.method, SplitPath(rec.path), scope, rest);
  const Route route = rec.route;

  std::optional<Reply> scripted;
  {
    std::unique_lock lock(mu);
    requests.push_back(rec);
    // Wakes WaitForCount as soon as the request has arrived, before it is answered. A test can
    // thus wait for a request that is still held at a gate.
    cv.notify_all();
    // With no accepted tokens set, requests pass without an Authorization header. Otherwise the
    // header must equal "Bearer " plus one of the tokens exactly.
    if (!tokens.empty()) {
      const std::string auth = rec.Header("Authorization");
      bool ok = false;
      for (const auto& t : tokens)
        ok = ok || auth == "Bearer " + t;
      if (!ok) {
        SendJSON(res, 401, {{"message", "Bad credentials"}});
        return;
      }
    }
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->route != route || (!it->scope.empty() && it->scope != scope)) continue;
      // Copied because the entry may be erased just below, and because waiting releases mu, during
      // which the queue can change.
      scripted = it->reply;
      // Counts down limited scripts: with times 2 the first match leaves 1, the second reaches 0
      // and removes the entry. A negative count fails the first test and stays. The break that
      // follows is needed, as erasing invalidates the iterator.
      if (it->times > 0 && --it->times == 0) scripts.erase(it);
      break;
    }
    if (scripted && scripted->delay.count() > 0) {
      // Waiting on the condition variable releases mu, so other requests and the test's own calls
      // go on during the delay.
      cv.wait_for(lock, scripted->delay, [&] { return stopping; });
    }
    if (scripted && !scripted->gate.empty()) {
      const std::string gate = scripted->gate;
      // Passes at once if the gate is already open. An open gate stays open for later requests
      // until CloseGate.
      cv.wait(lock, [&] { return stopping || openGates.contains(gate); });
    }
    // A script with status 0 only delays or holds the request and then lets the normal answer
    // through. That answer is built after the wait, so it shows changes the test made meanwhile.
    if (!scripted || scripted->status == 0) {
      if (route == Route::Unknown) {
        NotFound(res);
      } else {
        Answer(route, scope, rest, req, res);
      }
      return;
    }
  }
  // Sent without the lock, from the local copy of the script.
  res.status = scripted->status;
  bool typed = false;
  for (const auto& [k, v] : scripted->headers) {
    if (Lower(k) == "content-type") {
      // The content type goes through set_content, which sets that header itself; adding it with
      // set_header as well could send it twice.
      res.set_content(scripted->body, v.c_str());
      typed = true;
    } else {
      res.set_header(k.c_str(), v);
    }
  }
  if (!typed) res.set_content(scripted->body, "text/plain; charset=utf-8");
}

// Call with mu held. The presence callback runs under that lock too, so it must not call the
// public methods of FakeGitHub, which would wait for the same mutex forever.
void FakeGitHub::State::Answer(Route route, const std::string& scope,
                               const std::vector<std::string>& rest, const httplib::Request& req,
                               httplib::Response& res) {
  switch (route) {
    case Route::ListRunners: {
      // An unknown target gets an empty entry here and so answers an empty list rather than 404.
      auto& tr = runners[scope];
      if (presence) {
        for (auto& r : tr.runners)
          presence(scope, r);
      }
      // Page size defaults to 30 and is kept within 1 to 100; a page below 1 counts as 1. With 45
      // runners and page 2 the loop below covers indexes 30 to 44, and a page past the end gives
      // an empty list.
      const int64_t perPage = std::clamp<int64_t>(IntParam(req, "per_page", 30), 1, 100);
      const int64_t page = std::max<int64_t>(IntParam(req, "page", 1), 1);
      json list = json::array();
      const auto n = static_cast<int64_t>(tr.runners.size());
      for (int64_t i = (page - 1) * perPage; i < std::min(n, page * perPage); ++i) {
        list.push_back(RunnerJSON(tr.runners[static_cast<size_t>(i)]));
      }
      json body = json::object();
      if (!tr.total) {
        // The number of all runners, not of those on this page, so a client can tell whether to
        // ask for more.
        body["total_count"] = n;
      } else if (*tr.total >= 0) {
        body["total_count"] = *tr.total;
      }
      body["runners"] = list;
      SendJSON(res, 200, body);
      return;
    }
    case Route::DeleteRunner: {
      auto& list = runners[scope].runners;
      int64_t id = 0;
      try {
        // Classify sends only paths with exactly three segments here, so rest[2] exists. Text that
        // is no number, or too large a one, ends in the same 404 as an unknown id.
        id = std::stoll(rest[2]);
      } catch (...) {
        NotFound(res);
        return;
      }
      auto it = std::find_if(list.begin(), list.end(), [&](const Runner& r) { return r.id == id; });
      if (it == list.end()) {
        NotFound(res);
        return;
      }
      // Refreshes the runner first, so the refusal below judges its present state and not that of
      // the last listing.
      if (presence) presence(scope, *it);
      if (refuseBusyDelete && it->busy) {
        SendJSON(res, 422,
                 {{"message", "Bad request - Runner \"" + it->name + "\" is still running a job\""},
                  {"documentation_url", "https://docs.github.com/rest"}});
        return;
      }
      list.erase(it);
      res.status = 204;
      return;
    }
    case Route::GenerateJITConfig: {
      // A body that does not parse is no object and gets the 422 below instead of throwing.
      json in = json::parse(req.body, nullptr, false);
      if (!in.is_object() || !in.contains("name") || !in["name"].is_string()) {
        SendJSON(res, 422, {{"message", "Invalid request."}});
        return;
      }
      JITConfig c;
      c.name = in["name"].get<std::string>();
      // Optional fields of the wrong type are ignored and keep the defaults of JITConfig; labels
      // that are not strings are skipped one by one.
      if (in.contains("labels") && in["labels"].is_array()) {
        for (const auto& l : in["labels"]) {
          if (l.is_string()) c.labels.push_back(l.get<std::string>());
        }
      }
      if (in.contains("work_folder") && in["work_folder"].is_string()) {
        c.workFolder = in["work_folder"].get<std::string>();
      }
      if (in.contains("runner_group_id") && in["runner_group_id"].is_number_integer()) {
        c.runnerGroupID = in["runner_group_id"].get<int64_t>();
      }
      auto& list = runners[scope].runners;
      // Names must be unique within a target only. A conflict returns before an id is taken, so a
      // refused request neither uses up a number nor appears among the issued configurations.
      for (const auto& r : list) {
        if (r.name == c.name) {
          SendJSON(res, 409,
                   {{"message",
                     "Already exists - A runner with the name " + c.name + " already exists."}});
          return;
        }
      }
      c.runnerID = nextRunnerID++;
      c.target = scope;
      c.api = URL();
      // A new registration starts offline and idle. It changes only through SetRunnerStatus,
      // SetRunners or the presence callback.
      Runner r{.id = c.runnerID,
               .name = c.name,
               .os = "Linux",
               .status = "offline",
               .busy = false,
               .labels = c.labels};
      list.push_back(r);
      issued.push_back(c);
      // The encoded text is the JSON that DecodeJITConfig reads back, with the target and this
      // server's address added so a fake runner can find its way here.
      json cfg = {{"runner_id", c.runnerID},
                  {"name", c.name},
                  {"labels", c.labels},
                  {"work_folder", c.workFolder},
                  {"runner_group_id", c.runnerGroupID},
                  {"target", c.target},
                  {"api", c.api}};
      SendJSON(res, 201, {{"runner", RunnerJSON(r)}, {"encoded_jit_config", Base64(cfg.dump())}});
      return;
    }
    case Route::RunnerDownloads: {
      json list = json::array();
      for (const auto& d : downloads) {
        list.push_back({{"os", d.os},
                        {"architecture", d.arch},
                        {"download_url", d.url},
                        {"filename", d.filename},
                        {"sha256_checksum", d.sha256}});
      }
      SendJSON(res, 200, list);
      return;
    }
    case Route::LatestRunnerRelease: {
      if (!release) {
        NotFound(res);
        return;
      }
      json assets = json::array();
      for (const auto& a : release->assets) {
        assets.push_back({{"name", a.name}, {"browser_download_url", a.url}});
      }
      SendJSON(res, 200, {{"tag_name", release->tag}, {"body", release->body}, {"assets", assets}});
      return;
    }
    case Route::ListRuns: {
      const auto& rr = runs[scope];
      // An empty status parameter counts as no filter, both for choosing runs and for looking up
      // the total.
      const std::string status = req.has_param("status") ? req.get_param_value("status") : "";
      const int64_t perPage = std::clamp<int64_t>(IntParam(req, "per_page", 30), 1, 100);
      const int64_t page = std::max<int64_t>(IntParam(req, "page", 1), 1);
      // Pointers avoid copying the runs; they stay valid because mu is held until the answer is
      // built.
      std::vector<const Run*> matching;
      for (const auto& r : rr.runs) {
        if (status.empty() || r.status == status) matching.push_back(&r);
      }
      json list = json::array();
      const auto n = static_cast<int64_t>(matching.size());
      for (int64_t i = (page - 1) * perPage; i < std::min(n, page * perPage); ++i) {
        const Run& r = *matching[static_cast<size_t>(i)];
        list.push_back({{"id", r.id},
                        {"name", r.name},
                        {"display_title", r.title},
                        {"head_branch", r.branch},
                        {"event", r.event},
                        {"status", r.status},
                        {"html_url", r.htmlURL},
                        {"created_at", NullIfEmpty(r.createdAt)},
                        {"run_started_at", NullIfEmpty(r.runStartedAt)}});
      }
      json body = json::object();
      // Looked up by the exact filter of the request, so an override for "queued" leaves the
      // unfiltered total alone. Without one, the number of matching runs is reported, across all
      // pages.
      auto total = rr.totals.find(status);
      if (total == rr.totals.end()) {
        body["total_count"] = n;
      } else if (total->second >= 0) {
        body["total_count"] = total->second;
      }
      body["workflow_runs"] = list;
      SendJSON(res, 200, body);
      return;
    }
    case Route::Repo: {
      auto it = repos.find(scope);
      if (it == repos.end()) {
        NotFound(res);
        return;
      }
      json body = {{"full_name", scope}};
      // Fields that the test left unset are left out of the answer, so a client's handling of
      // missing fields can be tried.
      if (it->second.isPrivate) body["private"] = *it->second.isPrivate;
      if (it->second.visibility) body["visibility"] = *it->second.visibility;
      // The id acts as a switch for the fuller answer: owner, default branch and permissions are
      // sent only together with it.
      if (it->second.id) {
        body["id"] = *it->second.id;
        body["owner"] = {{"login", scope.substr(0, scope.find('/'))}, {"type", "User"}};
        body["default_branch"] = it->second.defaultBranch;
        body["permissions"] = {{"admin", it->second.admin}};
      }
      SendJSON(res, 200, body);
      return;
    }
    case Route::ForkPRApproval: {
      auto it = policies.find(scope);
      if (it == policies.end()) {
        NotFound(res);
        return;
      }
      json body = json::object();
      if (it->second) body["approval_policy"] = *it->second;
      SendJSON(res, 200, body);
      return;
    }
    case Route::Contents: {
      std::string path;
      // Starts after "contents" and joins the decoded segments again: "contents", "ci", "a.yml"
      // becomes "ci/a.yml", the form used as key by SetFile.
      for (size_t i = 1; i < rest.size(); ++i)
        path += (i > 1 ? "/" : "") + rest[i];
      AnswerContents(scope, path, res);
      return;
    }
    case Route::User:
    case Route::UserRepos:
    case Route::UserOrgMemberships:
      AnswerUser(route, req, res);
      return;
    case Route::Unknown:
      break;
  }
  NotFound(res);
}

namespace {

// The request's own query (raw, as sent) with "page" set to n.
std::string PageURL(const std::string& base, const std::string& target, int64_t n) {
  const size_t q = target.find('?');
  std::string out = base + target.substr(0, q) + "?";
  std::string_view rest =
      q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    // The comparison is with the start of the pair, so "per_page=30" is kept.
    // "/user/repos?per_page=30&page=1" with n 2 becomes "/user/repos?per_page=30&page=2", and a
    // target without a query gets just "?page=2".
    if (!item.starts_with("page=") && item != "page") {
      out += item;
      out += '&';
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out + "page=" + std::to_string(n);
}

// A JSON array of the page that the request asks for, and the Link header when more follow.
template <class T, class F>
json PageOf(const std::vector<T>& all, const httplib::Request& req, const std::string& base,
            httplib::Response& res, F toJSON) {
  const int64_t perPage = std::clamp<int64_t>(IntParam(req, "per_page", 30), 1, 100);
  const int64_t page = std::max<int64_t>(IntParam(req, "page", 1), 1);
  const auto n = static_cast<int64_t>(all.size());
  json list = json::array();
  for (int64_t i = (page - 1) * perPage; i < std::min(n, page * perPage); ++i) {
    list.push_back(toJSON(all[static_cast<size_t>(i)]));
  }
  // Rounds up, with at least one page for an empty list: 45 items at 30 per page give (45 + 29) /
  // 30 = 2. The last page gets no Link header, which tells a client to stop.
  const int64_t last = std::max<int64_t>((n + perPage - 1) / perPage, 1);
  if (page < last) {
    res.set_header("Link", "<" + PageURL(base, req.target, page + 1) + ">; rel=\"next\", <" +
                               PageURL(base, req.target, last) + ">; rel=\"last\"");
  }
  return list;
}

}  // namespace

void FakeGitHub::State::AnswerUser(Route route, const httplib::Request& req,
                                   httplib::Response& res) {
  // Set before anything else, so the limit also accompanies the 404 and 304 answers below.
  if (rateLimit) {
    res.set_header("X-RateLimit-Remaining", std::to_string(rateLimit->first));
    res.set_header("X-RateLimit-Reset", rateLimit->second);
  }
  json body;
  if (route == Route::User) {
    if (!user) {
      NotFound(res);
      return;
    }
    body = {{"login", user->login}, {"id", 1}};
    body["name"] = user->name ? json(*user->name) : json(nullptr);
    body["avatar_url"] = user->avatarURL ? json(*user->avatarURL) : json(nullptr);
    if (user->scopes) res.set_header("X-OAuth-Scopes", *user->scopes);
  } else if (route == Route::UserRepos) {
    body = PageOf(userRepos, req, URL(), res, [](const UserRepo& r) {
      // Splits "acme/web" into the owner "acme" and the name "web"; the client sees both parts and
      // the full name.
      const std::string owner = r.fullName.substr(0, r.fullName.find('/'));
      json repo = {{"id", r.id},
                   {"name", r.fullName.substr(r.fullName.find('/') + 1)},
                   {"full_name", r.fullName},
                   {"private", r.isPrivate},
                   {"default_branch", "main"},
                   {"owner", {{"login", owner}, {"type", r.ownerType}}},
                   {"pushed_at", NullIfEmpty(r.pushedAt)},
                   {"updated_at", NullIfEmpty(r.updatedAt)}};
      // Without an admin value the whole permissions object is missing, which differs from one
      // that says false.
      if (r.admin) repo["permissions"] = {{"admin", *r.admin}, {"push", true}, {"pull", true}};
      return repo;
    });
  } else {
    body = PageOf(memberships, req, URL(), res, [](const OrgMembership& m) {
      return json{
          {"role", m.role}, {"state", m.state}, {"organization", {{"login", m.org}, {"id", 7}}}};
    });
  }
  const std::string text = body.dump();
  // A hash of the body serves as the tag, so unchanged data gives the same tag and any change in
  // the data normally gives another. Two quotes and 16 hex digits fit well within the buffer.
  char etag[32];
  std::snprintf(etag, sizeof etag, "\"%016zx\"", std::hash<std::string>{}(text));
  res.set_header("ETag", etag);
  // Only an exact match of a single tag counts. The answer is then 304 without a body, with the
  // headers already set.
  if (req.get_header_value("If-None-Match") == etag) {
    res.status = 304;
    return;
  }
  SendJSON(res, 200, body);
}

// Tries the path as a file first, then as a directory made of the stored paths below it. A file
// answers an object, a directory an array.
void FakeGitHub::State::AnswerContents(const std::string& repo, const std::string& path,
                                       httplib::Response& res) {
  auto& repoFiles = files[repo];
  if (auto it = repoFiles.find(path); it != repoFiles.end()) {
    const File& f = it->second;
    json body = {{"type", "file"},
                 {"name", path.substr(path.rfind('/') + 1)},
                 {"path", path},
                 {"size", f.size.value_or(static_cast<int64_t>(f.content.size()))}};
    if (f.encoding) {
      body["encoding"] = *f.encoding;
      // The size above still reports the stored or overridden length, so the client sees a file
      // that exists but whose content was not sent.
      body["content"] = "";
    } else {
      body["encoding"] = "base64";
      body["content"] = Wrap60(Base64(f.content));
    }
    SendJSON(res, 200, body);
    return;
  }
  // The slash keeps "ci" from matching "ci2/a.yml".
  const std::string prefix = path + "/";
  json list = json::array();
  std::set<std::string> dirs;
  for (const auto& [p, f] : repoFiles) {
    if (!p.starts_with(prefix)) continue;
    std::string rest = p.substr(prefix.size());
    // Lists direct children only. With "ci/a.yml", "ci/x/b.yml" and "ci/x/c.yml" stored, "ci"
    // gives the file "a.yml" and the directory "x" once, since the set lets each name in a single
    // time.
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      list.push_back({{"type", "file"},
                      {"name", rest},
                      {"path", p},
                      {"size", f.size.value_or(static_cast<int64_t>(f.content.size()))}});
    } else if (dirs.insert(rest.substr(0, slash)).second) {
      list.push_back({{"type", "dir"},
                      {"name", rest.substr(0, slash)},
                      {"path", prefix + rest.substr(0, slash)},
                      {"size", 0}});
    }
  }
  // Directories exist only through their files, so an empty one, a wrong path and an unknown
  // repository all answer 404.
  if (list.empty()) {
    NotFound(res);
    return;
  }
  SendJSON(res, 200, list);
}

// Only sets up the server; no port is bound and no request is taken before Start.
FakeGitHub::FakeGitHub() : s_(std::make_unique<State>()) {
  // Idle keep-alive connections hold a worker until they time out; keep Stop quick.
  s_->server.set_keep_alive_timeout(1);
  // A client that stops reading (a body cut short) must not hold a worker for long either.
  s_->server.set_write_timeout(1, 0);
  // Clients keep their connections: an answer written in two parts must not wait for the
  // client's delayed acknowledgement of the first.
  s_->server.set_tcp_nodelay(true);
  // One catch-all handler per method; the fake routes by itself on the raw target.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    s_->Handle(req, res);
  };
  // httplib matches the decoded path, which may hold a line break that "." would not match.
  const std::string any = "[\\s\\S]*";
  s_->server.Get(any, handle);
  s_->server.Post(any, handle);
  s_->server.Put(any, handle);
  s_->server.Patch(any, handle);
  s_->server.Delete(any, handle);
}

FakeGitHub::~FakeGitHub() {
  Stop();
}

// Calling it again while running does nothing and succeeds; false means no port could be bound. It
// holds mu throughout, so a request that arrives early waits in Handle until the state is
// complete.
bool FakeGitHub::Start() {
  std::lock_guard lock(s_->mu);
  if (s_->running) return true;
  // An earlier Stop left this true, and delays and gates would then not hold anything back.
  s_->stopping = false;
  // The system picks a free port, which lets several servers run side by side. It is known before
  // listening begins.
  int port = s_->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  s_->port = port;
  s_->running = true;
  s_->thread = std::thread([this] { s_->server.listen_after_bind(); });
  // stop() is a no-op until the server runs, so Stop must not overtake the listen call.
  while (!s_->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// The thread is taken out under the lock but joined without it: handlers still need mu to finish,
// so joining while holding it would hang. A second call finds running false and returns.
void FakeGitHub::Stop() {
  std::thread t;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->running) return;
    s_->running = false;
    s_->stopping = true;
    t = std::move(s_->thread);
  }
  // Must come before the join, to free requests that sit in a delay or at a gate.
  s_->cv.notify_all();
  s_->server.stop();
  if (t.joinable()) t.join();
}

std::string FakeGitHub::URL() const {
  std::lock_guard lock(s_->mu);
  return s_->URL();
}

int FakeGitHub::Port() const {
  std::lock_guard lock(s_->mu);
  return s_->port;
}

void FakeGitHub::SetAcceptedTokens(std::vector<std::string> tokens) {
  std::lock_guard lock(s_->mu);
  s_->tokens = std::move(tokens);
}

// Replaces the list but keeps a total set by SetRunnerTotalCount.
void FakeGitHub::SetRunners(const std::string& target, std::vector<Runner> runners) {
  std::lock_guard lock(s_->mu);
  s_->runners[target].runners = std::move(runners);
}

void FakeGitHub::AddRunner(const std::string& target, Runner runner) {
  std::lock_guard lock(s_->mu);
  s_->runners[target].runners.push_back(std::move(runner));
}

// Returns false when the target has no runner with this id. With a presence callback set, the next
// listing may overwrite the values.
bool FakeGitHub::SetRunnerStatus(const std::string& target, int64_t id, std::string status,
                                 bool busy) {
  std::lock_guard lock(s_->mu);
  for (auto& r : s_->runners[target].runners) {
    if (r.id == id) {
      r.status = std::move(status);
      r.busy = busy;
      return true;
    }
  }
  return false;
}

// Returns a copy of the stored state without asking the presence callback, so the status can be
// older than what a client would be told.
std::vector<FakeGitHub::Runner> FakeGitHub::Runners(const std::string& target) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->runners.find(target);
  return it == s_->runners.end() ? std::vector<Runner>{} : it->second.runners;
}

// Takes the registration away even from a busy runner; the refusal applies only to deletes that
// come over HTTP.
bool FakeGitHub::RemoveRunner(const std::string& target, int64_t id) {
  std::lock_guard lock(s_->mu);
  auto& list = s_->runners[target].runners;
  auto it = std::find_if(list.begin(), list.end(), [&](const Runner& r) { return r.id == id; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Called for each runner of a target before a listing and for one runner before its deletion, and
// may change it in place. An empty callback turns this off.
void FakeGitHub::SetPresence(Presence presence) {
  std::lock_guard lock(s_->mu);
  s_->presence = std::move(presence);
}

void FakeGitHub::SetRefuseBusyDelete(bool on) {
  std::lock_guard lock(s_->mu);
  s_->refuseBusyDelete = on;
}

void FakeGitHub::SetRunnerTotalCount(const std::string& target, int64_t total) {
  std::lock_guard lock(s_->mu);
  s_->runners[target].total = total;
}

void FakeGitHub::ClearRunnerTotalCount(const std::string& target) {
  std::lock_guard lock(s_->mu);
  s_->runners[target].total.reset();
}

std::vector<FakeGitHub::JITConfig> FakeGitHub::IssuedJITConfigs() const {
  std::lock_guard lock(s_->mu);
  return s_->issued;
}

void FakeGitHub::SetNextRunnerID(int64_t id) {
  std::lock_guard lock(s_->mu);
  s_->nextRunnerID = id;
}

void FakeGitHub::SetRuns(const std::string& repo, std::vector<Run> runs) {
  std::lock_guard lock(s_->mu);
  s_->runs[repo].runs = std::move(runs);
}

void FakeGitHub::AddRun(const std::string& repo, Run run) {
  std::lock_guard lock(s_->mu);
  s_->runs[repo].runs.push_back(std::move(run));
}

void FakeGitHub::SetRunTotalCount(const std::string& repo, const std::string& status,
                                  int64_t total) {
  std::lock_guard lock(s_->mu);
  s_->runs[repo].totals[status] = total;
}

void FakeGitHub::SetRepo(const std::string& repo, RepoInfo info) {
  std::lock_guard lock(s_->mu);
  s_->repos[repo] = std::move(info);
}

// Passing no value still creates an entry, so the route answers 200 without a policy; a repository
// never set here answers 404.
void FakeGitHub::SetForkPRApprovalPolicy(const std::string& repo,
                                         std::optional<std::string> policy) {
  std::lock_guard lock(s_->mu);
  s_->policies[repo] = std::move(policy);
}

// Changes the content only; an encoding or size set earlier stays in force.
void FakeGitHub::SetFile(const std::string& repo, const std::string& path, std::string content) {
  std::lock_guard lock(s_->mu);
  s_->files[repo][path].content = std::move(content);
}

// May come before SetFile, but creates the file with empty content if it does not exist yet. The
// same holds for SetFileSize.
void FakeGitHub::SetFileEncoding(const std::string& repo, const std::string& path,
                                 std::string encoding) {
  std::lock_guard lock(s_->mu);
  s_->files[repo][path].encoding = std::move(encoding);
}

void FakeGitHub::SetFileSize(const std::string& repo, const std::string& path, int64_t size) {
  std::lock_guard lock(s_->mu);
  s_->files[repo][path].size = size;
}

void FakeGitHub::SetUser(std::optional<User> user) {
  std::lock_guard lock(s_->mu);
  s_->user = std::move(user);
}

void FakeGitHub::SetUserRepos(std::vector<UserRepo> repos) {
  std::lock_guard lock(s_->mu);
  s_->userRepos = std::move(repos);
}

void FakeGitHub::SetOrgMemberships(std::vector<OrgMembership> memberships) {
  std::lock_guard lock(s_->mu);
  s_->memberships = std::move(memberships);
}

void FakeGitHub::SetRateLimit(int64_t remaining, std::string reset) {
  std::lock_guard lock(s_->mu);
  s_->rateLimit.emplace(remaining, std::move(reset));
}

void FakeGitHub::ClearRateLimit() {
  std::lock_guard lock(s_->mu);
  s_->rateLimit.reset();
}

void FakeGitHub::SetDownloads(std::vector<Download> downloads) {
  std::lock_guard lock(s_->mu);
  s_->downloads = std::move(downloads);
}

void FakeGitHub::SetLatestRelease(std::optional<Release> release) {
  std::lock_guard lock(s_->mu);
  s_->release = std::move(release);
}

// A count of 0 or less is dropped here, because Handle never removes such an entry and it would
// apply forever. An empty scope fits every target.
void FakeGitHub::ScriptNext(Route route, Reply reply, int times, std::string scope) {
  if (times <= 0) return;
  std::lock_guard lock(s_->mu);
  s_->scripts.push_back({route, std::move(scope), std::move(reply), times});
}

// Since the first match wins, this hides scripts added later for the same route and scope. Add the
// limited ones first, or call ClearScripts.
void FakeGitHub::ScriptAlways(Route route, Reply reply, std::string scope) {
  std::lock_guard lock(s_->mu);
  s_->scripts.push_back({route, std::move(scope), std::move(reply), -1});
}

// Requests already delayed or held work on their own copy and are not released by this.
void FakeGitHub::ClearScripts() {
  std::lock_guard lock(s_->mu);
  s_->scripts.clear();
}

void FakeGitHub::OpenGate(const std::string& gate) {
  {
    std::lock_guard lock(s_->mu);
    s_->openGates.insert(gate);
  }
  s_->cv.notify_all();
}

// Holds only requests that reach the gate from now on. One just woken by OpenGate checks again
// under the lock, so closing at once can catch it too.
void FakeGitHub::CloseGate(const std::string& gate) {
  std::lock_guard lock(s_->mu);
  s_->openGates.erase(gate);
}

// Counts from the start or the last ClearRequests, and returns at once if n requests are already
// there. True says they arrived, not that they were answered; false means the timeout passed.
bool FakeGitHub::WaitForCount(Route route, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] {
    return std::count_if(s_->requests.begin(), s_->requests.end(),
                         [&](const Request& r) { return r.route == route; }) >= n;
  });
}

// Hands out a copy in order of arrival, so it stays valid while more requests come in.
std::vector<FakeGitHub::Request> FakeGitHub::Requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

std::vector<FakeGitHub::Request> FakeGitHub::Requests(Route route) const {
  std::lock_guard lock(s_->mu);
  std::vector<Request> out;
  for (const auto& r : s_->requests) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

int FakeGitHub::Count(Route route) const {
  std::lock_guard lock(s_->mu);
  return static_cast<int>(std::count_if(s_->requests.begin(), s_->requests.end(),
                                        [&](const Request& r) { return r.route == route; }));
}

int FakeGitHub::TotalCount() const {
  std::lock_guard lock(s_->mu);
  return static_cast<int>(s_->requests.size());
}

// Counts start again from zero, so a later WaitForCount needs n new requests. Requests still being
// answered were recorded before and do not reappear.
void FakeGitHub::ClearRequests() {
  std::lock_guard lock(s_->mu);
  s_->requests.clear();
}

}  // namespace skeldrin::testsupport
