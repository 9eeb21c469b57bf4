/*
 * Performs single HTTP exchanges with libcurl and gathers the answer in memory. Do makes a new
 * handle for each call and passes curl a Transfer, which links the callbacks to the context, the
 * request and the response. While curl_easy_perform runs, onBody collects the body up to its limit
 * and onProgress ends the transfer once the context is done. Afterwards Do sorts the outcome by
 * whether a status had arrived: without one the call fails, with one the response is returned and
 * a broken body is noted in it.
 */
#include "cmd/skeldrin/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/curlsocket.h"
#include "internal/base/format.h"

namespace skeldrin::cmd::http {

namespace {

// curl's global setup has to precede its other calls; call_once makes simultaneous first callers
// wait until it is finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Borrowed pointers to what Do holds during one transfer; valid only while Do runs.
struct Transfer {
  CURL* curl = nullptr;
  const base::Context* ctx = nullptr;
  const Request* req = nullptr;
  Response* resp = nullptr;
  std::optional<size_t> limit;  // decided once the status is known
  bool limitReached = false;
};

// curl treats a return value other than the chunk's length as a write error and stops. With a
// limit of 10, 8 bytes kept and a chunk of 5, room is 2, so 2 bytes are added and 2 is returned.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->limit) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->limit = t->req->bodyLimit ? t->req->bodyLimit(status) : std::numeric_limits<size_t>::max();
  }
  // The min keeps this unsigned subtraction from wrapping.
  size_t room = *t->limit - std::min(*t->limit, t->resp->body.size());
  size_t take = std::min(len, room);
  t->resp->body.append(data, take);
  if (take < len || t->resp->body.size() >= *t->limit) {
    // Enough read: stop the transfer here; the abort is not a failure.
    t->limitReached = true;
    // When the chunk ends exactly at the limit, returning take would equal the full length and let
    // the transfer go on, so the error code is returned instead.
    return take == len ? CURL_WRITEFUNC_ERROR : take;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero result makes curl abort the transfer.
  return t->ctx->Done() ? 1 : 0;
}

std::string noProxyList() {
  // Requests to this machine never go through a proxy, whatever the environment says.
  std::string list = "localhost,127.0.0.1,::1";
  // An explicit list replaces the one curl would read from the environment, so the user's entries
  // are added here. The first variable that is not empty is used.
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

}  // namespace

base::Status ParseURL(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Fail(base::Error("out of memory"));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(url), curl_url_strerror(rc)));
  }
  return {};
}

base::Result<Response> Do(const base::Context& ctx, const Request& req) {
  globalInit();
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Fail(base::Error("curl_easy_init failed"));
  CURL* c = curl.get();

  Response resp;
  Transfer t;
  t.curl = c;
  t.ctx = &ctx;
  t.req = &req;
  t.resp = &resp;
  // Zeroed, so an empty text later shows that curl left no message.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string noProxy = noProxyList();

  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  // curl would otherwise announce a form body.
  if (req.method == "POST" && req.body.empty())
    headers = curl_slist_append(headers, "Content-Type:");
  // curl does not copy the list, so it must last until the transfer is over; the guard frees it on
  // every return.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers,
                                                                          curl_slist_free_all);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  base::UseCloexecSockets(c);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying the body, and req outlives the call. The explicit
    // size below lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // Zero would mean no timeout to curl, so a deadline that has just passed becomes 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }

  CURLcode rc = curl_easy_perform(c);
  // Read after a failure too: a nonzero status tells that an answer had begun.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.limitReached)) return resp;

  base::Error err;
  // Checked first, because an abort from onProgress would otherwise show up as curl's own callback
  // error.
  if (ctx.Done()) {
    err = ctx.Err();
  } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Deadline()) {
    // curl's timer and the context's deadline are the same limit.
    err = base::ErrDeadlineExceeded;
  } else {
    err = base::Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  if (resp.status == 0) return base::Fail(err);
  resp.bodyErr = err;
  return resp;
}

}  // namespace skeldrin::cmd::http
