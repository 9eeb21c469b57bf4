#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

// The daemon's HTTP client over libcurl: connections are close-on-exec and kept for the next
// request of the same Client, and a transfer ends as soon as its Context does.
namespace skeldrin::httpclient {

// Which URL schemes ParseURL lets through.
enum class Schemes {
  Known,  // only those libcurl knows
  Any,    // any: a request for one libcurl cannot speak fails when it is sent
};

// Checks that url is an absolute URL a request can be built for; "parse %q: <why>" when not.
base::Status ParseURL(std::string_view url, Schemes schemes = Schemes::Known);

// How a client treats the proxies the environment names (http_proxy, https_proxy, all_proxy,
// with the exceptions in no_proxy and NO_PROXY).
enum class Proxies {
  // Requests to this machine (localhost and its subdomains, 127.0.0.0/8, ::1) never go through
  // one; other hosts as the environment says, with both spellings of its exception list.
  DirectToLoopback,
  // Every host as libcurl reads the environment.
  FromEnvironment,
};

// The most an answer's head may hold: one header line (a chunked body's trailers included), and
// all its lines together, interim answers, redirects and trailers counted. A peer that sends
// more is refused there, so endless header lines cost no more than this.
inline constexpr size_t kMaxHeaderLine = 16 << 10;
inline constexpr size_t kMaxHead = 64 << 10;

struct Options {
  Proxies proxies = Proxies::DirectToLoopback;
  size_t maxHeaderLine = kMaxHeaderLine;
  size_t maxHead = kMaxHead;
  // Redirects followed, over http and https only. Zero: a redirect is the answer. A client that
  // sends a token keeps this at zero, so the token never travels elsewhere.
  long maxRedirects = 0;
  // Asks for a compressed body and decodes it.
  bool compressed = false;
};

// Idle transfer handles (each with its connections) a Client keeps for later requests.
inline constexpr size_t kMaxIdleHandles = 4;

struct Response;

// What a body sink wants after a piece of the body.
enum class Read { More, Enough };

// Takes the body as it arrives; res holds the status and the headers of Request::readHeaders,
// and is the sink's to fill. Enough ends the transfer as complete; a failure ends it, and
// becomes Response::bodyErr.
using BodySink = std::function<base::Result<Read>(Response& res, std::string_view data)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Limit for the whole exchange, redirects included; zero: none.
  base::Duration timeout{0};
  // Response headers to read (any letter case); the others are not kept.
  std::vector<std::string> readHeaders;
  // Absent: the whole body is kept in Response::body.
  BodySink sink;
  // Set: the sink is first called with no data as soon as the final answer's head is complete,
  // so it can refuse the answer by its head (a declared length) before any body arrives.
  bool sinkSeesHead = false;
};

struct Response {
  long status = 0;
  std::string statusText;  // "404 Not Found": the reason the server gave, else the usual one
  // The headers of Request::readHeaders that the final response has, each with its first value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the response head arrived but its body did not come whole; body holds what did.
  base::Error bodyErr;

  // The value of a header that was read (any letter case); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // Whether the head says the body is longer than limit (its Content-Length, which the request
  // must read), so that a sink can refuse it before taking any of it. A length past what a
  // number holds says so too; no length, or one that does not read as a number, does not.
  bool DeclaresMoreThan(uint64_t limit) const;
};

// A client whose requests may run from any number of threads at once. Each request takes a
// transfer handle of its own from a small pool and puts it back afterwards, so the connections
// it opened serve later requests.
class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request. Fails when no response head arrived; when ctx ends, the transfer aborts
  // promptly and the error is ctx.Err(). A header with a control character in its name or value
  // is refused before anything is sent.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);

  // Closes the idle handles' connections and lets go of what they hold (a TLS connection keeps
  // the whole certificate store it was checked against); for a client used only now and then.
  void CloseIdle();

 private:
  struct Handle;
  std::unique_ptr<Handle> take();
  void give(std::unique_ptr<Handle> h);

  const Options opts_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace skeldrin::httpclient
