/*
 * Performs one HTTP request through libcurl and returns either the response or a failure tagged
 * with the stage it reached. Send checks the URL and headers, configures an easy handle and drives
 * it through a multi handle, so that a cancelled context can interrupt the wait. Meanwhile libcurl
 * calls OnHeader, OnWrite and OnProgress, which share one Transfer on Send's stack. Send then
 * reads its flags to choose the stage and to tell a deliberately shortened body from a real error.
 * A 4xx or 5xx status is a response, not a failure.
 */
#include "internal/github/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>

#include "internal/base/curlsocket.h"
#include "internal/base/httpstatus.h"

namespace skeldrin::github::http {
namespace {

// Concurrent first callers wait in call_once until the global setup is complete, so no handle is
// created before it.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, whatever the locale; strings of different length compare unequal.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What the callbacks fill while one transfer runs.
struct Transfer {
  const base::Context* ctx = nullptr;
  size_t maxBody = 0;
  bool cut = false;  // the body reached maxBody and the rest was dropped
  // Separates a failure while waiting for the answer (Stage::Send) from one while reading its body
  // (Stage::Read).
  bool headersDone = false;
  Response res;
};

// libcurl passes one header line per call and aborts the transfer unless the full length is
// returned, so lines that cannot be parsed are skipped rather than refused.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx answer there is a second one).
    t->res = Response{};
    t->headersDone = false;
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" in rest, so code is 404 and reason "Not
    // Found". A line without a reason, like "HTTP/2 404", takes the text from HTTPStatusText.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : TrimOWS(line.substr(sp + 1));
    int code = 0;
    // Without a leading digit the code stays 0, which Send reports as "no response".
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    t->res.status = code;
    std::string_view reason = rest.size() > 3 ? TrimOWS(rest.substr(3)) : "";
    if (reason.empty()) reason = base::HTTPStatusText(code);
    t->res.statusText = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
  } else if (line.empty()) {
    t->headersDone = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so a value that is itself a URL keeps its own colons.
    t->res.headers.emplace_back(std::string(TrimOWS(line.substr(0, colon))),
                                std::string(TrimOWS(line.substr(colon + 1))));
  }
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // With maxBody 10, 8 bytes stored and 5 offered, room is 2: two bytes are kept and the body is
  // cut. A body of exactly maxBody bytes is not cut. The min keeps the unsigned subtraction from
  // wrapping.
  const size_t room = t->maxBody - std::min(t->maxBody, t->res.body.size());
  if (len > room) {
    t->res.body.append(data, room);
    t->cut = true;
    return room;  // less than offered: libcurl ends the transfer
  }
  t->res.body.append(data, len);
  return len;
}

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Send
// treats as a cancellation.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

// Loopback hosts never go through a proxy from the environment.
bool IsLoopbackHost(CURLU* url) {
  char* host = nullptr;
  if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  std::string_view h(host);
  const bool loopback = h == "localhost" || h.starts_with("127.") || h == "[::1]";
  // h points into this string, so the comparisons have to come before the free.
  curl_free(host);
  return loopback;
}

std::unexpected<Failure> Fail(Stage stage, base::Error err) {
  return std::unexpected<Failure>(Failure{stage, std::move(err)});
}

}  // namespace

// The first match wins; nullopt means the header is absent, while a header without a value gives
// an empty string.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::expected<Response, Failure> Send(const base::Context& ctx, const Request& req) {
  InitCurl();

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Fail(Stage::Build, base::Error("out of memory"));
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK) {
    return Fail(Stage::Build,
                base::Errorf("parse {}: {}", base::Quote(req.url), curl_url_strerror(uc)));
  }
  for (const auto& [name, value] : req.headers) {
    // A line break in a value would smuggle in headers of its own.
    if (HasControl(name) || HasControl(value)) {
      return Fail(Stage::Send,
                  base::Errorf("invalid header field value for {}", base::Quote(name)));
    }
  }
  if (ctx.Done()) return Fail(Stage::Send, ctx.Err());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Stage::Send, base::Error("out of memory"));
  CURL* e = easy.get();

  Transfer t;
  t.ctx = &ctx;
  t.maxBody = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    // For an existing list, append returns the same head. The old pointer must be released before
    // reset, which would otherwise free the list it is about to own.
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  for (const auto& [name, value] : req.headers)
    addHeader(name + ": " + value);
  addHeader("Expect:");  // no 100-continue round trip

  // The handle borrows the parsed URL; url is declared before easy and so is destroyed after it.
  curl_easy_setopt(e, CURLOPT_CURLU, url.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // the token must not travel elsewhere
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (IsLoopbackHost(url.get())) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  base::UseCloexecSockets(e);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // libcurl calls OnProgress only when progress reporting is switched on.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (req.timeout.count() > 0) {
    // Rounding up keeps a timeout below one millisecond from becoming 0, which libcurl takes as no
    // limit.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // The explicit size lets the body contain zero bytes. POSTFIELDS does not copy, so req.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    // With no body set, libcurl would take the POST data from its read callback, by default stdin.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  curl_multi_add_handle(multi.get(), e);
  bool canceled = false;
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // Wakes the poll below as soon as the context ends, so the abort does not wait for it.
    CURLM* m = multi.get();
    // curl_multi_wakeup may be called from another thread. The destructor of wake waits for a
    // running callback, so leaving this block guarantees that none touches the multi handle during
    // cleanup.
    std::stop_callback wake(ctx.Token(), [m] { curl_multi_wakeup(m); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(multi.get(), e);
        return Fail(t.headersDone ? Stage::Read : Stage::Send,
                    base::Error(curl_multi_strerror(mc)));
      }
      int queued = 0;
      // Messages are drained before the context is checked, so a transfer that has just finished
      // keeps its result even if the context ends at the same moment.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      // Sleeps until socket activity, a wakeup or one second; a wakeup sent just before the call
      // still makes it return at once.
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), e);

  const Stage failStage = t.headersDone ? Stage::Read : Stage::Send;
  // Cancellation shows up in two ways: the loop saw it between steps, or OnProgress stopped
  // libcurl inside curl_multi_perform.
  if (canceled || result == CURLE_ABORTED_BY_CALLBACK) {
    base::Error cause = ctx.Err();
    if (!cause) cause = base::Error("aborted");
    return Fail(failStage, cause);
  }
  // OnWrite's short return appears as a write error; when it came from the size limit, the first
  // maxBody bytes are returned as a success.
  if (result == CURLE_WRITE_ERROR && t.cut) result = CURLE_OK;
  if (result != CURLE_OK) {
    // errbuf holds the more specific message when libcurl wrote one; otherwise the general text
    // for the code is used.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
      detail.pop_back();
    return Fail(failStage, base::Error(std::move(detail)));
  }
  if (!finished || t.res.status == 0) {
    return Fail(failStage, base::Error("no response"));
  }
  return std::move(t.res);
}

}  // namespace skeldrin::github::http
