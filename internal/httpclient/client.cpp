#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stop_token>

#include "internal/base/format.h"
#include "internal/base/httpstatus.h"
#include "internal/base/strings.h"
#include "internal/httpclient/curl.h"
#include "internal/httpclient/httpclient.h"

namespace skeldrin::httpclient {
namespace {

// This machine's hosts in libcurl's no-proxy syntax.
constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.0/8,::1";

// The hosts reached without a proxy: this machine's, and those of the environment's list in
// either spelling (libcurl alone reads only the first one set).
std::string NoProxyList() {
  std::string list(kLoopbackHosts);
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    if (std::string_view(v) == "*") return "*";  // no proxy for any host
    list += ',';
    list += v;
  }
  return list;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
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

// What the callbacks see and fill while one transfer runs.
struct Transfer {
  CURL* easy = nullptr;
  const base::Context* ctx = nullptr;
  const BodySink* sink = nullptr;
  const std::vector<std::string>* readHeaders = nullptr;
  Response res;
  bool headersRead = false;  // res.headers hold the final response's
  std::string reason;        // of the latest status line
  bool headDone = false;     // the latest response's head is complete
  bool enough = false;       // the sink has read all it wants
  bool sinkSeesHead = false;
  bool followsRedirects = false;
  long code = 0;  // of the latest status line
  size_t maxHeaderLine = kMaxHeaderLine;
  size_t maxHead = kMaxHead;
  size_t headBytes = 0;  // of every head line and trailer so far
  base::Error headErr;   // why a head line was refused
  base::Error sinkErr;
  std::exception_ptr thrown;  // by the sink; rethrown once the handle is back
};

size_t OnBody(char* data, size_t size, size_t n, void* user);

// Only the status line (for its reason, which libcurl does not keep) and the blank line that ends
// a head are looked at here; header fields are read through curl_easy_header.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->headBytes += len;
  if (len > t->maxHeaderLine) {
    t->headErr =
        base::Errorf("a header line of the answer is longer than {} bytes", t->maxHeaderLine);
    return 0;
  }
  if (t->headBytes > t->maxHead) {
    t->headErr = base::Errorf("the answer's header lines are longer than {} bytes", t->maxHead);
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins: after a 1xx answer or a redirect there is another one.
    t->headDone = false;
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : TrimOWS(line.substr(sp + 1));
    t->reason = std::string(rest.size() > 3 ? TrimOWS(rest.substr(3)) : "");
    t->code = 0;
    (void)std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), t->code);
  } else if (line.empty()) {
    t->headDone = true;
    // The final answer's head: the sink may refuse the answer before any of its body arrives.
    const bool interim = t->code >= 100 && t->code <= 199;
    const bool followed = t->followsRedirects && t->code >= 300 && t->code <= 399;
    if (t->sinkSeesHead && *t->sink && !interim && !followed && OnBody(nullptr, 0, 0, t) != 0)
      return 0;
  }
  return len;
}

// The headers of names that the final response has, each with its first value.
void ReadHeaders(CURL* e, const std::vector<std::string>& names, Response& res) {
  res.headers.clear();
  for (const auto& name : names) {
    curl_header* hdr = nullptr;
    if (curl_easy_header(e, name.c_str(), 0, CURLH_HEADER, -1, &hdr) == CURLHE_OK) {
      // Trimmed again: libcurl 7.88 leaves the CR of a value that is all blanks.
      res.headers.emplace_back(hdr->name, TrimOWS(hdr->value));
    }
  }
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The body is the final response's: its status is known by now.
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->res.status);
  if (!*t->sink) {
    t->res.body.append(data, len);
    return len;
  }
  if (!t->headersRead) {
    // The sink may judge the body by them (a declared length) before taking any of it.
    ReadHeaders(t->easy, *t->readHeaders, t->res);
    t->headersRead = true;
  }
  if (t->enough) return CURL_WRITEFUNC_ERROR;
  try {
    auto next = (*t->sink)(t->res, std::string_view(data == nullptr ? "" : data, len));
    if (!next) {
      t->sinkErr = next.error();
      return CURL_WRITEFUNC_ERROR;
    }
    if (*next == Read::Enough) {
      t->enough = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  } catch (...) {
    t->thrown = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

std::string StatusText(long code, const std::string& reason) {
  std::string_view r = reason;
  if (r.empty()) r = base::HTTPStatusText(static_cast<int>(code));
  return r.empty() ? std::to_string(code) : fmt::format("{} {}", code, r);
}

}  // namespace

bool Response::DeclaresMoreThan(uint64_t limit) const {
  const auto declared = Header("Content-Length");
  if (!declared) return false;
  const char* end = declared->data() + declared->size();
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(declared->data(), end, n);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && p == end && n > limit;
}

base::Status ParseURL(std::string_view url, Schemes schemes) {
  URL u = NewURL();
  if (!u) return base::Fail(base::Error("out of memory"));
  const unsigned flags = schemes == Schemes::Any ? CURLU_NON_SUPPORT_SCHEME : 0;
  const std::string s(url);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), flags); rc != CURLUE_OK) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(url), curl_url_strerror(rc)));
  }
  return {};
}

std::optional<std::string> Response::Header(std::string_view name) const {
  const std::string want = base::ASCIILower(name);
  for (const auto& [k, v] : headers) {
    if (base::ASCIILower(k) == want) return v;
  }
  return std::nullopt;
}

// An easy handle with the multi handle it runs in. libcurl keeps a finished transfer's
// connections in the multi handle's cache, so they serve the next request made with this pair.
// One thread at a time uses a pair: a connection cache shared between handles that run at once
// is not supported by libcurl.
struct Client::Handle {
  Multi multi;  // declared first: the easy handle is cleaned up before it
  Easy easy;
};

Client::Client(Options opts) : opts_(opts) {
  GlobalInit();
}

Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->multi = NewMulti();
  h->easy = NewEasy();
  if (!h->multi || !h->easy) return nullptr;
  return h;
}

void Client::give(std::unique_ptr<Handle> h) {
  // No option of the finished request (its buffers and callbacks) outlives it.
  curl_easy_reset(h->easy.get());
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(h));
      return;
    }
  }
  // One too many: h closes its connections here, outside the lock.
}

void Client::CloseIdle() {
  std::vector<std::unique_ptr<Handle>> closing;
  {
    std::lock_guard lock(mu_);
    closing.swap(idle_);
  }
  // Closed here, outside the lock.
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  for (const auto& [name, value] : req.headers) {
    // A line break in a value would smuggle in headers of its own.
    if (HasControl(name) || HasControl(value)) {
      return base::Fail(base::Errorf("invalid header field value for {}", base::Quote(name)));
    }
  }
  if (ctx.Done()) return base::Fail(ctx.Err());

  std::unique_ptr<Handle> h = take();
  if (!h) return base::Fail(base::Error("out of memory"));
  CURL* e = h->easy.get();
  CURLM* m = h->multi.get();

  Transfer t;
  t.easy = e;
  t.ctx = &ctx;
  t.sink = &req.sink;
  t.readHeaders = &req.readHeaders;
  t.sinkSeesHead = req.sinkSeesHead;
  t.followsRedirects = opts_.maxRedirects > 0;
  t.maxHeaderLine = opts_.maxHeaderLine;
  t.maxHead = opts_.maxHead;
  char errbuf[CURL_ERROR_SIZE] = {0};

  HeaderList headers;
  for (const auto& [name, value] : req.headers)
    headers.Append(name + ": " + value);
  headers.Append("Expect:");  // no 100-continue round trip
  // libcurl would otherwise announce a form body.
  if (req.method == "POST" && !req.body) headers.Append("Content-Type:");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts_.maxRedirects > 0 ? 1L : 0L);
  if (opts_.maxRedirects > 0) curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts_.maxRedirects);
  if (opts_.compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (opts_.proxies == Proxies::DirectToLoopback) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, NoProxyList().c_str());  // libcurl keeps a copy
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.Get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  UseCloexecSockets(e);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (req.timeout.count() > 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  curl_multi_add_handle(m, e);
  CURLcode result = CURLE_OK;
  CURLMcode multiErr = CURLM_OK;
  bool finished = false;
  bool canceled = false;
  {
    // Wakes the poll below as soon as the context ends, so the abort does not wait for it.
    std::stop_callback wake(ctx.Token(), [m] { curl_multi_wakeup(m); });
    while (true) {
      int running = 0;
      multiErr = curl_multi_perform(m, &running);
      if (multiErr != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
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
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }

  Response res = std::move(t.res);
  if (t.headDone) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &res.status);
    res.statusText = StatusText(res.status, t.reason);
    ReadHeaders(e, req.readHeaders, res);
  }
  curl_multi_remove_handle(m, e);
  // A handle whose multi handle failed is not trusted with another request.
  if (multiErr == CURLM_OK) give(std::move(h));
  if (t.thrown) std::rethrow_exception(t.thrown);

  base::Error err;
  if (multiErr != CURLM_OK) {
    err = base::Error(curl_multi_strerror(multiErr));
  } else if (canceled) {
    err = ctx.Err();
  } else if (t.headErr) {
    err = t.headErr;
  } else if (result == CURLE_WRITE_ERROR && t.sinkErr) {
    err = t.sinkErr;
  } else if (result == CURLE_WRITE_ERROR && t.enough) {
    // The sink has all it wants: not a failure.
  } else if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
      detail.pop_back();
    err = base::Error(std::move(detail));
  } else if (!finished) {
    err = base::Error("no response");
  }
  // Whatever broke the transfer, an ended context is its cause (the progress callback aborts it).
  if (err && ctx.Done()) err = ctx.Err();
  if (!t.headDone) return base::Fail(err ? err : base::Error("no response"));
  res.bodyErr = err;
  return res;
}

}  // namespace skeldrin::httpclient
