/*
 * Sends requests to the GitHub REST API and turns the answers into fleet values or errors. A
 * public call builds a path, often with scopePath, and hands Do a decoder lambda that fills the
 * caller's locals. Do takes a token from currentToken, runs the transfer through http_, then
 * either decodes a 2xx body or builds a fleet::APIError with the helpers of the unnamed namespace.
 * The token cache is shared by parallel requests and guarded by mu_. A denied token is cleared
 * there, so that the next request asks the source again.
 */
#include "internal/github/client.h"
#include "internal/base/strings.h"

#include <locale.h>
#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "internal/fleet/sentences.h"
#include "internal/github/wire.h"

namespace skeldrin::github {

// Do wraps this in a text naming the request, so callers must look for it with base::Is and not
// compare the text.
const base::Error ErrNoToken("github: no API token configured");

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Seconds that still fit in a time of nanoseconds from now; larger values are clamped here.
constexpr int64_t kMaxOffsetSeconds = int64_t{100} * 365 * 24 * 3600;

// Without a '?' find gives npos, and substr then returns the whole path.
std::string_view StripQuery(std::string_view path) {
  return path.substr(0, path.find('?'));
}

// The whole text must be one number: "12x", an empty text and a value past int64 give nullopt.
// from_chars takes a '-' but no '+', so the plus is removed by hand, and without allowSign "-5" is
// parsed first and refused afterwards.
std::optional<int64_t> ParseDecimal(std::string_view s, bool allowSign) {
  if (allowSign && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (!allowSign && s.front() == '-') return std::nullopt;
  return v;
}

// An HTTP date in any of its three forms: IMF-fixdate, the obsolete RFC 850 form, asctime.
std::optional<base::Time> ParseHTTPDate(std::string_view text) {
  // Built once and kept for the life of the process. With the process locale instead, strptime
  // could expect day and month names in another language.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c == static_cast<locale_t>(0)) return std::nullopt;
  const std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime_l(s.c_str(), format, &tm, c);
    // Text left over after the format means another form, so "GMT" or a year must end the value.
    if (end == nullptr || *end != '\0') continue;
    // timegm takes the fields as UTC. mktime would shift the result by the machine's time zone.
    const time_t secs = timegm(&tm);
    // -1 is timegm's failure value and also the last second of 1969, so that one second counts as
    // unreadable.
    if (secs == static_cast<time_t>(-1)) continue;
    return base::Time(base::SysTime(std::chrono::seconds(secs)));
  }
  return std::nullopt;
}

// GitHub's verdict on whether a refusal is a rate limit.
bool IsRateLimited(const httpclient::Response& res, std::string_view message) {
  // The order matters: 429 needs no further proof, a 403 needs a header or the message to say so,
  // and any other status is no limit, even a 401 with a remaining count of 0.
  if (res.status == 429) return true;
  if (res.status != 403) return false;
  if (res.Header("X-RateLimit-Remaining") == "0") return true;
  if (auto ra = res.Header("Retry-After"); ra && !ra->empty()) return true;
  return fleet::SaysRateLimit(message);
}

// When a rate limit ends, from Retry-After, or from X-RateLimit-Reset when the hourly count is
// spent; the zero time when unknown. The reset is the hourly count's: a secondary limit with
// requests left ends long before it.
base::Time RateLimitReset(const httpclient::Response& res, base::Time now) {
  // Retry-After is tried first and wins over the reset. A value that is neither a plain number nor
  // a date, such as "-5" or "soon", falls through to the reset below.
  if (auto ra = res.Header("Retry-After")) {
    std::string_view v = fleet::TrimSpace(*ra);
    if (!v.empty()) {
      if (auto secs = ParseDecimal(v, false)) {
        // A wait of 100 years is about 3.2e18 nanoseconds. Added to a present-day time it still
        // fits in int64, which ends near 9.2e18.
        return now.Add(std::chrono::seconds(std::min(*secs, kMaxOffsetSeconds)));
      }
      if (auto at = ParseHTTPDate(v)) return *at;
    }
  }
  if (auto reset = res.Header("X-RateLimit-Reset");
      reset && res.Header("X-RateLimit-Remaining") == "0") {
    auto secs = ParseDecimal(fleet::TrimSpace(*reset), true);
    // The reset is an absolute time in seconds since 1970, not an offset. Zero, a negative or a
    // too large value is dropped, not clamped, and the end stays unknown.
    if (secs && *secs > 0 && *secs <= kMaxOffsetSeconds) {
      return base::Time(base::SysTime(std::chrono::seconds(*secs)));
    }
  }
  return base::Time();
}

// The message of a refused request, whole: the JSON "message", else the trimmed body, else the
// status line.
std::string ErrorMessage(const httpclient::Response& res) {
  // Whatever keeps the JSON message from being read, be it bad syntax, another top-level type or a
  // message that is not text, leads to the body's own text. The exception is swallowed because the
  // refusal itself must still be reported.
  try {
    if (auto j = wire::Parse(res.body, maxErrorBodyBytes); j && j->is_object()) {
      std::string m;
      wire::ReadWhole(*j, "message", m);
      if (!m.empty()) return m;
    }
  } catch (const json::exception&) {
  }
  std::string text(fleet::TrimSpace(res.body));
  if (text.empty()) return res.statusText;
  return text;
}

// Used for one entry of a runners page. A json exception raised here passes through the decoder to
// Do, which makes it a decode failure of the whole page.
fleet::RemoteRunner ReadRunner(const json& j) {
  wire::ExpectObject(j, "runner");
  fleet::RemoteRunner r;
  wire::Read(j, "id", r.ID);
  wire::Read(j, "name", r.Name);
  wire::Read(j, "os", r.OS);
  wire::Read(j, "status", r.Status);
  wire::Read(j, "busy", r.Busy);
  if (auto it = j.find("labels"); it != j.end()) {
    wire::ExpectArray(*it, "labels");
    // Only a real array is walked: a range-for over another json value would give its members or
    // the value itself, not label objects.
    if (it->is_array()) {
      size_t bytes = 0;
      for (const auto& l : *it) {
        wire::ExpectObject(l, "label");
        std::string name;
        wire::Read(l, "name", name);
        bytes += name.size();
        // The byte count already includes the label at hand. With 4,000 bytes kept, a label of 100
        // makes 4,100, over the 4,096 allowed, so it is left out together with all labels after
        // it, even shorter ones.
        if (r.Labels.size() >= maxRunnerLabels || bytes > maxRunnerLabelBytes) break;
        r.Labels.push_back(std::move(name));
      }
    }
  }
  return r;
}

}  // namespace

// Without hc the defaults of HTTPClient apply. The clock is a member so that SetClock can replace
// it for the reset times.
Client::Client(std::string baseURL, TokenSource source, std::optional<HTTPClient> hc)
    : baseURL_(std::move(baseURL)),
      source_(std::move(source)),
      hc_(hc.value_or(HTTPClient{})),
      now_([] { return base::Time::Now(); }) {
  // Do puts its own "/" between base and path, so a slash left here would be doubled.
  while (baseURL_.ends_with('/'))
    baseURL_.pop_back();
}

// Client holds a mutex and can be neither copied nor moved. Sharing one by pointer also shares its
// cached token.
std::shared_ptr<Client> NewWithTokenSource(std::string baseURL, TokenSource source,
                                           std::optional<HTTPClient> hc) {
  return std::make_shared<Client>(std::move(baseURL), std::move(source), hc);
}

// The source gives the same token on every read, so a denied one is simply tried again by the next
// request. An empty token ends in ErrNoToken.
std::shared_ptr<Client> New(std::string baseURL, std::string token, std::optional<HTTPClient> hc) {
  return NewWithTokenSource(
      std::move(baseURL),
      [token = std::move(token)]() -> base::Result<std::string> { return token; }, hc);
}

// The first request without a cached token reads the source; those that arrive meanwhile find
// reading_ set and wait for the outcome. All of them, the reader included, get the same result, a
// failure too.
base::Result<std::string> Client::currentToken(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // An empty token_ means none is cached, so a source that gave only blanks is asked again next
  // time.
  if (!token_.empty()) return token_;
  if (!source_) return std::string();
  // The local pointer keeps the outcome alive after the reader has reset reading_. The wait
  // reports the predicate, so a read already done counts even if the context ended at the same
  // time.
  if (std::shared_ptr<tokenRead> read = reading_) {
    // Concurrent first requests wait for one read instead of each making their own.
    if (!readDone_.wait(lock, ctx.Token(), [&] { return read->done; }))
      return base::Fail(ctx.Err());
    return read->token;
  }
  auto read = std::make_shared<tokenRead>();
  // Set before the lock is released: a request that came between the two would otherwise start a
  // second read.
  reading_ = read;
  lock.unlock();

  // The source may wait on a vault or a child process: the lock is not held meanwhile.
  auto finish = [&](base::Result<std::string> token) {
    {
      std::lock_guard relock(mu_);
      // A failed read caches nothing. The copy must come before the move on the next line, which
      // empties the result.
      if (token) token_ = *token;
      read->token = std::move(token);
      read->done = true;
      // Waiters hold their own pointer. With reading_ cleared, a later request that finds no
      // cached token starts a new read instead of getting this old outcome.
      reading_.reset();
    }
    // Several requests may be waiting for this one read, so all are woken, and after the lock is
    // released, as they need it to go on.
    readDone_.notify_all();
  };
  base::Result<std::string> t;
  try {
    // Runs without the lock but not twice at once, since reading_ stays set until finish.
    t = source_();
  } catch (...) {
    // Waiters must not wait for a read that never ends.
    finish(base::Fail(base::Error("load github token: token source failed")));
    throw;
  }
  if (!t) {
    finish(base::Fail(base::Errorf("load github token: {}", t.error())));
  } else {
    // Tokens read from a file or a command often end in a line break, which may not stand in a
    // header: " tok-1\n" becomes "tok-1".
    finish(std::string(fleet::TrimSpace(*t)));
  }
  // Read without the lock: once done is set nothing writes to this outcome any more, waiters only
  // copy it.
  return read->token;
}

// Clears the cache only if it still holds the rejected token. When a slow request sent with t1
// gets its 401 after another has loaded t2, t2 stays.
void Client::forgetToken(const std::string& rejected) {
  std::lock_guard lock(mu_);
  if (token_ == rejected) token_.clear();
}

// Failures before an answer, and those of reading or decoding it, are plain errors that name the
// method and the path with its query. Only an answer outside 2xx becomes an APIError, whose path
// has no query.
base::Status Client::Do(const base::Context& ctx, std::string_view method, const std::string& path,
                        const ojson* request, const Decoder& decode) {
  auto token = currentToken(ctx);
  if (!token) return base::Fail(base::Errorf("github {} /{}: {}", method, path, token.error()));
  if (token->empty())
    return base::Fail(base::Errorf("github {} /{}: {}", method, path, ErrNoToken));

  httpclient::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + "/" + path;
  req.timeout = hc_.timeout;
  if (request != nullptr) {
    try {
      // Bytes that are not valid UTF-8 become the replacement character; by default dump would
      // throw on them.
      req.body = request->dump(-1, ' ', false, ojson::error_handler_t::replace);
    } catch (const std::exception& e) {
      return base::Fail(
          base::Errorf("github {} /{}: encode request: {}", method, path, base::Error(e.what())));
    }
  }
  req.headers = {
      {"Authorization", "Bearer " + *token},
      {"Accept", "application/vnd.github+json"},
      {"X-GitHub-Api-Version", "2022-11-28"},
      {"User-Agent", fmt::format("skeldrin/{}", fleet::Version)},
  };
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  // IsRateLimited and RateLimitReset look up the first three by name, so a header they come to
  // need must be added here.
  req.readHeaders = {"X-RateLimit-Remaining", "X-RateLimit-Reset", "Retry-After", "Content-Length"};
  // A success is read up to maxBodyBytes, and refused past it unread when it says it is longer;
  // a refusal only up to maxErrorBodyBytes, its head kept. The rest is not read.
  bool cut = false;
  req.sink = [&cut](httpclient::Response& r,
                    std::string_view data) -> base::Result<httpclient::Read> {
    const bool success = r.status >= 200 && r.status <= 299;
    const size_t limit = success ? maxBodyBytes : maxErrorBodyBytes;
    // Asked only before the first byte is kept. The length the server declares can then spare the
    // whole transfer.
    if (r.body.empty() && success && r.DeclaresMoreThan(limit)) {
      cut = true;
      return httpclient::Read::Enough;
    }
    // The min keeps the unsigned subtraction from wrapping round.
    const size_t room = limit - std::min(limit, r.body.size());
    // Strictly more than the room counts as cut, so a body of exactly the limit is whole. With
    // 65,000 of 65,536 bytes held, a piece of 1,000 adds 536 and ends the reading.
    if (data.size() > room) {
      r.body.append(data.substr(0, room));
      cut = true;
      return httpclient::Read::Enough;
    }
    r.body.append(data);
    return httpclient::Read::More;
  };

  // A base URL that cannot be parsed is reported as a request that could not be built, before the
  // transfer starts.
  if (auto ok = httpclient::ParseURL(req.url); !ok) {
    return base::Fail(base::Errorf("github {} /{}: build request: {}", method, path, ok.error()));
  }
  auto res = http_.Do(ctx, req);
  if (!res) return base::Fail(base::Errorf("github {} /{}: {}", method, path, res.error()));
  // Checked before the status: an answer whose body broke off is a read failure even when its
  // status was a refusal, so it does not drop the token.
  if (res->bodyErr) {
    return base::Fail(base::Errorf("github {} /{}: read response: {}", method, path, res->bodyErr));
  }

  if (res->status >= 200 && res->status <= 299) {
    // Without a decoder the status alone decides, and a body that was cut does no harm.
    if (!decode) return {};
    if (cut) {
      return base::Fail(base::Errorf("github {} /{}: the answer is more than {} bytes; not read",
                                     method, path, maxBodyBytes));
    }
    // The parser quotes what it read, which may be most of the body.
    auto fault = [&](std::string_view what) {
      return base::Fail(base::Errorf("github {} /{}: decode response: {}", method, path,
                                     base::Error(wire::Cut(what, maxErrorMessage))));
    };
    auto doc = wire::Parse(res->body, maxBodyBytes);
    if (!doc) return fault(doc.error().Text());
    try {
      // The decoder writes straight into the caller's variables and may stop halfway, so callers
      // must check the returned status before they use them.
      decode(*doc);
    } catch (const json::exception& e) {
      return fault(e.what());
    }
    return {};
  }

  fleet::APIError apiErr;
  apiErr.Method = std::string(method);
  apiErr.Path = std::string("/").append(StripQuery(path));
  apiErr.Status = static_cast<int>(res->status);
  const std::string message = ErrorMessage(*res);
  // Judged on the whole message; only its start is kept.
  apiErr.RateLimited = IsRateLimited(*res, message);
  apiErr.Message = wire::Cut(message, maxErrorMessage);
  // Added after the cut to maxErrorMessage, or a long message would push this note out. The shift
  // turns 65,536 bytes into 64 KiB.
  if (cut)
    apiErr.Message += fmt::format(" (the answer was cut at {} KiB)", maxErrorBodyBytes >> 10);
  if (apiErr.RateLimited) apiErr.ResetAt = RateLimitReset(*res, now_());
  // A rate limit says nothing against the token, so it stays cached. The token of this request is
  // passed along because another may have been loaded since.
  if (!apiErr.RateLimited && (apiErr.Status == 401 || apiErr.Status == 403)) forgetToken(*token);
  return base::Fail(apiErr.ToError());
}

// Asks for the configuration of one runner. An answer without an id or without the configuration
// is a failure even with a 2xx status, since the result would be of no use.
base::Result<fleet::JITConfig> Client::GenerateJITConfig(const base::Context& ctx,
                                                         const fleet::Target& target,
                                                         const fleet::JITRequest& req) {
  ojson body;
  body["name"] = req.Name;
  body["runner_group_id"] = req.RunnerGroupID;
  // Made an array up front, so that a request without labels sends [] and not a missing key.
  body["labels"] = ojson::array();
  for (const auto& l : req.Labels)
    body["labels"].push_back(l);
  body["work_folder"] = req.WorkFolder.empty() ? std::string("_work") : req.WorkFolder;

  fleet::JITConfig out;
  auto st = Do(ctx, "POST", scopePath(target) + "/actions/runners/generate-jitconfig", &body,
               [&](const json& j) {
                 wire::ExpectObject(j, "response");
                 if (auto it = j.find("runner"); it != j.end()) {
                   wire::ExpectObject(*it, "runner");
                   wire::Read(*it, "id", out.RunnerID);
                 }
                 // Read whole, unlike the short texts: an encoded configuration with its end cut
                 // off could not be decoded.
                 wire::ReadWhole(j, "encoded_jit_config", out.Encoded);
               });
  if (!st) return base::Fail(st.error());
  // Zero is what the field holds when the answer has no runner or no id.
  if (out.RunnerID == 0) return base::Fail(base::Error("response missing runner id"));
  if (out.Encoded.empty()) return base::Fail(base::Error("response missing encoded_jit_config"));
  return out;
}

// Reads page after page until one is short, the total is reached or the page limit ends it. A
// failure on a later page discards the pages before it.
base::Result<fleet::RunnerList> Client::ListRunners(const base::Context& ctx,
                                                    const fleet::Target& target) {
  fleet::RunnerList all;
  for (int page = 1;; ++page) {
    // Checked before the request, so at most 20 pages of 100, 2,000 runners, are read. The result
    // is still a success, and the caller must look at Cut.
    if (page > maxRunnerPages) {
      // What was read still serves; the rest is unknown, not absent.
      all.Cut = fmt::format("the listing was cut after {} pages ({} runners)", maxRunnerPages,
                            all.size());
      break;
    }
    int64_t total = 0;
    size_t entries = 0;
    auto st = Do(ctx, "GET",
                 fmt::format("{}/actions/runners?page={}&per_page={}", scopePath(target), page,
                             runnersPerPage),
                 nullptr, [&](const json& j) {
                   wire::ExpectObject(j, "runners page");
                   wire::Read(j, "total_count", total);
                   if (auto it = j.find("runners"); it != j.end()) {
                     wire::ExpectArray(*it, "runners");
                     if (it->is_array()) {
                       for (const auto& r : *it) {
                         // No more than the pages hold, however long one is.
                         if (all.size() >= size_t{maxRunnerPages} * runnersPerPage) break;
                         all.push_back(ReadRunner(r));
                         ++entries;
                       }
                     }
                   }
                 });
    if (!st) return base::Fail(st.error());
    // A page that is not full is the last: 250 runners come as 100, 100 and 50, and the third ends
    // the loop.
    if (entries < static_cast<size_t>(runnersPerPage)) break;
    // Spares a request for an empty page when the count is a multiple of 100: with 200 runners,
    // the second page is the last one asked for. A total of 0 or none at all decides nothing.
    if (total > 0 && static_cast<int64_t>(all.size()) >= total) break;
  }
  return all;
}

base::Status Client::DeleteRunner(const base::Context& ctx, const fleet::Target& target,
                                  int64_t runnerID) {
  auto st = Do(ctx, "DELETE", fmt::format("{}/actions/runners/{}", scopePath(target), runnerID),
               nullptr, nullptr);
  if (st) return {};
  // A runner that no longer exists is the wanted end state, so deleting twice succeeds. Other
  // refusals are returned as they came, payload included.
  if (const auto* e = base::As<fleet::APIError>(st.error()); e != nullptr && e->Status == 404) {
    return {};  // already gone
  }
  return st;
}

// Looks for the platform in the target's own download list and turns to the latest public release
// only if no entry matches. The first match decides: one without a URL or checksum is a failure,
// not a reason to try the release.
base::Result<fleet::Download> Client::RunnerDownload(const base::Context& ctx,
                                                     const fleet::Target& target,
                                                     const std::string& os,
                                                     const std::string& arch) {
  struct Entry {
    std::string os, arch, url, filename, sha256;
  };
  std::vector<Entry> entries;
  auto st =
      Do(ctx, "GET", scopePath(target) + "/actions/runners/downloads", nullptr, [&](const json& j) {
        wire::ExpectArray(j, "downloads");
        if (!j.is_array()) return;
        for (const auto& d : j) {
          wire::ExpectObject(d, "download");
          Entry e;
          wire::Read(d, "os", e.os);
          wire::Read(d, "architecture", e.arch);
          wire::Read(d, "download_url", e.url);
          wire::Read(d, "filename", e.filename);
          wire::Read(d, "sha256_checksum", e.sha256);
          entries.push_back(std::move(e));
        }
      });
  // The caller names the target, as does the request in the error.
  if (!st) return base::Fail(st.error());

  for (const auto& e : entries) {
    if (e.os != os || e.arch != arch) continue;
    if (e.url.empty()) {
      return base::Fail(base::Errorf("runner download {}/{} for {}: empty download_url", os, arch,
                                     target.String()));
    }
    if (e.sha256.empty()) {
      return base::Fail(base::Errorf("runner download {}/{} for {}: empty sha256_checksum", os,
                                     arch, target.String()));
    }
    return fleet::Download{
        .OS = e.os, .Arch = e.arch, .URL = e.url, .Filename = e.filename, .SHA256 = e.sha256};
  }

  auto rel = latestRunnerRelease(ctx, os, arch);
  if (!rel) {
    // The number listed tells an empty list from one that lacks only this platform.
    return base::Fail(base::Errorf(
        "runner download for {}: no entry for os={} arch={} ({} listed) and release fallback "
        "failed: {}",
        target.String(), base::Quote(os), base::Quote(arch), entries.size(), rel.error()));
  }
  return rel;
}

// Finds the platform's archive among the release assets and its checksum in the release notes. An
// archive without a checksum in the notes is a failure, so no result goes out with an empty one.
base::Result<fleet::Download> Client::latestRunnerRelease(const base::Context& ctx,
                                                          const std::string& os,
                                                          const std::string& arch) {
  struct Asset {
    std::string name, url;
  };
  std::string tag, notes;
  std::vector<Asset> assets;
  auto st = Do(ctx, "GET", "repos/actions/runner/releases/latest", nullptr, [&](const json& j) {
    wire::ExpectObject(j, "release");
    wire::Read(j, "tag_name", tag);
    // Whole, because the checksum markers may stand anywhere in long notes.
    wire::ReadWhole(j, "body", notes);
    if (auto it = j.find("assets"); it != j.end()) {
      wire::ExpectArray(*it, "assets");
      if (!it->is_array()) return;
      for (const auto& a : *it) {
        wire::ExpectObject(a, "asset");
        Asset asset;
        wire::Read(a, "name", asset.name);
        wire::Read(a, "browser_download_url", asset.url);
        assets.push_back(std::move(asset));
      }
    }
  });
  if (!st) {
    if (fleet::IsAuthError(st.error())) {
      // The text only: a denied release read must not look like a denied target.
      return base::Fail(base::Error(
          fmt::format("latest actions/runner release (retryable): {}", st.error().Text())));
    }
    return base::Fail(base::Errorf("latest actions/runner release: {}", st.error()));
  }

  const std::string platform = os + "-" + arch;
  const std::string prefix = "actions-runner-" + platform + "-";
  for (const auto& a : assets) {
    // The dash that ends the prefix keeps platforms apart: "actions-runner-linux-arm-" does not
    // match an asset for linux-arm64.
    if (!a.name.starts_with(prefix) || !a.name.ends_with(".tar.gz")) continue;
    if (a.url.empty()) {
      return base::Fail(base::Errorf("release {} asset {}: empty download url", tag, a.name));
    }
    auto sum = releaseChecksum(notes, platform);
    if (!sum) return base::Fail(base::Errorf("release {}: {}", tag, sum.error()));
    return fleet::Download{
        .OS = os, .Arch = arch, .URL = a.url, .Filename = a.name, .SHA256 = *sum};
  }
  return base::Fail(base::Errorf("release {} has no {}*.tar.gz asset", tag, prefix));
}

// The markers must name this platform and hold exactly 64 hex digits, with nothing but white space
// around them. The white space may include line breaks, and the first such block wins.
base::Result<std::string> releaseChecksum(std::string_view notes, std::string_view platform) {
  // Quoted so that a character with a meaning in patterns, such as a dot, stands only for itself.
  const std::string quoted = RE2::QuoteMeta(re2::StringPiece(platform.data(), platform.size()));
  const std::string pattern =
      "<!-- BEGIN SHA " + quoted + " -->\\s*([0-9a-fA-F]{64})\\s*<!-- END SHA " + quoted + " -->";
  RE2 re(pattern);
  std::string digits;
  if (!re.ok() || !RE2::PartialMatch(re2::StringPiece(notes.data(), notes.size()), re, &digits)) {
    return base::Fail(base::Errorf("no sha256 checksum for {} in release notes", platform));
  }
  return base::ASCIILower(digits);
}

std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A dot segment would move the path up, in curl and in any server that resolves it.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // char may be signed, and a byte such as 0xC3 would then give a negative index into kHex. As
    // unsigned it becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    // '/', '?', '#' and '%' are not in the list: "a/b" becomes "a%2Fb". As '%' itself becomes
    // "%25", a segment must be escaped only once.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string repoPath(std::string_view owner, std::string_view repo) {
  return "repos/" + escapeSegment(owner) + "/" + escapeSegment(repo);
}

// Repo is ignored for an organization. Any other kind is taken as a repository.
std::string scopePath(const fleet::Target& target) {
  if (target.Kind == fleet::TargetKind::Org) return "orgs/" + escapeSegment(target.Owner);
  return repoPath(target.Owner, target.Repo);
}

}  // namespace skeldrin::github
