#include "internal/server/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/hostport.h"
#include "internal/base/httpstatus.h"
#include "internal/server/urls.h"
#include "internal/server/workers.h"

namespace skeldrin::server {

namespace {

int CompareFold(std::string_view a, std::string_view b) {
  int c = ::strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

using Field = std::pair<std::string, std::string>;

// The fields of name: a range of fields, empty where they would go.
std::pair<size_t, size_t> Group(const std::vector<Field>& fields, std::string_view name) {
  auto lo = std::lower_bound(fields.begin(), fields.end(), name,
                             [](const Field& f, auto n) { return CompareFold(f.first, n) < 0; });
  auto hi = lo;
  while (hi != fields.end() && CompareFold(hi->first, name) == 0)
    ++hi;
  return {static_cast<size_t>(lo - fields.begin()), static_cast<size_t>(hi - fields.begin())};
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  auto [lo, hi] = Group(fields_, name);
  return lo == hi ? "" : fields_[lo].second;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  auto [lo, hi] = Group(fields_, name);
  std::vector<std::string> out;
  for (size_t i = lo; i < hi; ++i)
    out.push_back(fields_[i].second);
  return out;
}

bool Headers::Has(std::string_view name) const {
  auto [lo, hi] = Group(fields_, name);
  return lo != hi;
}

void Headers::Set(std::string_view name, std::string value) {
  auto [lo, hi] = Group(fields_, name);
  if (lo == hi) {
    fields_.emplace(fields_.begin() + static_cast<ptrdiff_t>(lo), std::string(name),
                    std::move(value));
    return;
  }
  fields_[lo].second = std::move(value);
  fields_.erase(fields_.begin() + static_cast<ptrdiff_t>(lo + 1),
                fields_.begin() + static_cast<ptrdiff_t>(hi));
}

void Headers::Add(std::string_view name, std::string value) {
  auto [lo, hi] = Group(fields_, name);
  std::string key = lo == hi ? std::string(name) : fields_[lo].first;
  fields_.emplace(fields_.begin() + static_cast<ptrdiff_t>(hi), std::move(key), std::move(value));
}

void Headers::Del(std::string_view name) {
  auto [lo, hi] = Group(fields_, name);
  fields_.erase(fields_.begin() + static_cast<ptrdiff_t>(lo),
                fields_.begin() + static_cast<ptrdiff_t>(hi));
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues.find(std::string(name));
  return it == pathValues.end() ? "" : it->second;
}

std::string Request::QueryValue(std::string_view name) const {
  for (const auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == name) return v;
  }
  return "";
}

void Error(ResponseWriter& w, std::string_view msg, int code) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(std::string(msg) + "\n");
}

void NotFound(ResponseWriter& w) {
  Error(w, "404 page not found", 404);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  Headers& h = w.Header();
  bool hadType = h.Has("Content-Type");
  h.Set("Location", std::string(url));
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (!hadType && getOrHead) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadType && r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(url) + "\">" + std::string(base::HTTPStatusText(code)) +
            "</a>.\n\n");
  }
}

const base::Error ErrServerClosed("http: Server closed");

namespace {

// A whole shared body the connection loop sends itself after the library has written the
// status line and headers, so the cached status document is never copied per request.
thread_local std::shared_ptr<const std::string> tlBody;
// The status line and headers the library wrote for tlBody: they leave with it in one sendmsg.
thread_local std::string tlHead;
// The peer of the connection being served, as handlers see it.
thread_local const std::string* tlRemote = nullptr;

// Buffers one response and hands it to cpp-httplib when the handler is done.
class LibWriter final : public ResponseWriter {
 public:
  Headers& Header() override {
    // Changes after the header went out have no effect, yet the fields still read back.
    if (wrote_ && !copied_) {
      header_ = sent_;
      copied_ = true;
    }
    return header_;
  }

  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
    sent_ = std::move(header_);
    header_ = Headers();
  }

  bool Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    if (shared_) {
      body_.assign(*shared_);
      shared_.reset();
    }
    body_.append(data);
    return true;
  }

  bool WriteShared(std::shared_ptr<const std::string> data) override {
    if (!wrote_) WriteHeader(200);
    if (body_.empty() && !shared_) {
      shared_ = std::move(data);
      return true;
    }
    return Write(*data);
  }

  bool Wrote() const { return wrote_; }

  // A HEAD request's answer announces the shared body's length without sending it.
  void Finish(httplib::Response& res, bool head) {
    if (!wrote_) WriteHeader(200);
    res.status = status_;
    res.headers.clear();
    for (const auto& [name, value] : sent_.Fields()) {
      // The library adds the length itself; a line break would split the header.
      if (::strcasecmp(name.c_str(), "Content-Length") == 0) continue;
      if (value.find_first_of("\r\n") != std::string::npos) continue;
      res.headers.emplace_hint(res.headers.end(), name, value);
    }
    // The library's own content provider would stop sending at shutdown and cut a running
    // request's answer short, so the connection loop sends a shared body itself.
    if (shared_) {
      res.set_header("Content-Length", std::to_string(shared_->size()));
      if (!head) tlBody = std::move(shared_);
      shared_.reset();
      return;
    }
    res.body = std::move(body_);
  }

 private:
  Headers header_;
  Headers sent_;
  int status_ = 0;
  bool wrote_ = false;
  bool copied_ = false;  // header_ holds the sent fields again
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // a whole body written without a copy
};

// An IPv4 peer of a dual-stack socket shows as ::ffff:a.b.c.d; name it a.b.c.d.
std::string PeerHost(const std::string& addr) {
  constexpr std::string_view mapped = "::ffff:";
  if (addr.size() > mapped.size() &&
      ::strncasecmp(addr.c_str(), mapped.data(), mapped.size()) == 0) {
    std::string v4 = addr.substr(mapped.size());
    in_addr a{};
    if (::inet_pton(AF_INET, v4.c_str(), &a) == 1) return v4;
  }
  return addr;
}

Request MakeRequest(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.proto = req.version;
  std::string_view target = req.target;
  size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  r.path = PathUnescape(r.rawPath);
  for (const auto& [name, value] : req.headers)
    r.header.Add(name, value);
  // The header's whole value: the library's accessor would stop at a NUL byte.
  if (auto it = req.headers.find("Host"); it != req.headers.end()) r.host = it->second;
  r.remoteAddr =
      tlRemote ? *tlRemote
               : base::JoinHostPort(PeerHost(req.remote_addr), std::to_string(req.remote_port));
  return r;
}

// Whether cpp-httplib reads this request's body before it would route it: only then is the
// request deferred to the error handler, which runs after the body was consumed.
bool BodyIsRead(const httplib::Request& req) {
  std::string len = req.get_header_value("Content-Length");
  if (len.empty() || len == "0") return false;
  const std::string& m = req.method;
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "PRI" || m == "DELETE";
}

// Set while a request waits for its body to be skipped; see HTTPServer::Impl.
thread_local bool tlDeferred = false;
// Set when the response asks the client to close the connection.
thread_local bool tlClose = false;

using namespace std::chrono_literals;

// The most requests handled at once; further whole requests wait for a worker.
constexpr size_t maxWorkers = 128;
// How long a worker waits for another request before it ends: an idle daemon keeps none.
constexpr std::chrono::seconds workerIdle{10};
// Requests one kept-alive connection may carry before the server closes it.
constexpr size_t keepAliveRequests = 1000;
// A request's header block, from the request line to the blank line, is refused beyond these.
constexpr size_t maxHeaderFields = 100;
constexpr size_t maxHeaderBytes = 64 * 1024;
// The API reads no request body; one up to this size is read whole before a worker takes the
// request, so that no worker waits on a client that sends its body slowly. A larger one is
// refused.
constexpr size_t maxBodyBytes = 128 * 1024;
// How long one write of a response may wait for the client to take more.
constexpr base::Duration writeTimeout = 5s;
// How long a worker keeps a connection after a response for the client's next request. Clients
// that send back to back find it there; others return to the accepting thread.
constexpr base::Duration linger = 50ms;
// How long a refused request's remaining bytes are read and dropped after the refusal was
// sent, so that closing does not reset the connection before the client has read it.
constexpr base::Duration drainFor = 500ms;
// How often the accepting thread looks for connections past their time.
constexpr base::Duration sweepEvery = 100ms;
constexpr size_t readChunk = 16 * 1024;

constexpr std::string_view tooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large\n";
constexpr std::string_view unavailable =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable\n";
constexpr std::string_view bodyTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 29\r\nConnection: close\r\n\r\n"
    "413 Request Entity Too Large\n";
constexpr std::string_view badRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
    "400 Bad Request\n";

// The most connections open at once when the options leave it to us: half the descriptors this
// process may open (the rest are the supervisor's), and no more than 1024.
size_t DefaultMaxConns() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  return std::clamp<size_t>(rl.rlim_cur / 2, 8, 1024);
}

// Waits until fd is ready for events or for d; false when it is not.
bool WaitFd(int fd, short events, base::Duration d) {
  while (d > base::Duration(0)) {
    auto start = std::chrono::steady_clock::now();
    pollfd p{fd, events, 0};
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
    d -= std::chrono::steady_clock::now() - start;
  }
  return false;
}

enum class headerState {
  Incomplete,
  Complete,
  TooLarge,      // the header block
  BodyTooLarge,  // the body it announces
  Bad,           // a length that cannot be read
};

// The body length a whole header block announces, read as the library reads it: from the
// Content-Length fields of the lines that end in CR LF; 0 when there is none or the body is
// chunked (the library then leaves it unread). Bad for a length that is not a plain number, or
// several that differ: the library would read some other length.
headerState AnnouncedBody(std::string_view block, size_t& length) {
  length = 0;
  bool seen = false;
  bool chunked = false;
  size_t first = block.find('\n');
  for (size_t start = first + 1; start < block.size();) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = block.substr(start, end - start);
    start = end + 1;
    if (!line.ends_with('\r')) continue;
    line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    if (name.size() == 17 && ::strncasecmp(name.data(), "Transfer-Encoding", 17) == 0) {
      chunked = true;
      continue;
    }
    if (name.size() != 14 || ::strncasecmp(name.data(), "Content-Length", 14) != 0) continue;
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size())
      return headerState::Bad;
    if (seen && n != length) return headerState::Bad;
    seen = true;
    length = n;
  }
  if (chunked) length = 0;
  return length > maxBodyBytes ? headerState::BodyTooLarge : headerState::Complete;
}

// Finds the end of a request's header block as its bytes come in: the first line is the request
// line, and the block ends at the first later line that is only CR LF (as the library reads it).
// The request is whole once the body the block announces has arrived too.
struct headerScan {
  size_t pos = 0;  // bytes examined
  size_t lineStart = 0;
  size_t lines = 0;  // whole lines, the request line among them
  size_t whole = 0;  // once the header block is known: the length of the request with its body

  // data holds the request's bytes from its start, the ones seen before among them.
  headerState Feed(std::string_view data) {
    for (; whole == 0 && pos < data.size(); ++pos) {
      if (pos >= maxHeaderBytes) return headerState::TooLarge;
      if (data[pos] != '\n') continue;
      bool blank = pos - lineStart == 1 && data[lineStart] == '\r';
      if (blank && lines > 0) {
        ++pos;
        size_t body = 0;
        if (auto st = AnnouncedBody(data.substr(0, pos), body); st != headerState::Complete)
          return st;
        whole = pos + body;
        break;
      }
      if (++lines > maxHeaderFields + 1) return headerState::TooLarge;
      lineStart = pos + 1;
    }
    return whole != 0 && data.size() >= whole ? headerState::Complete : headerState::Incomplete;
  }
};

// One client connection. Whoever holds it (the accepting thread or a worker) is the only one
// using it; it closes and gives its place back when it goes.
struct conn {
  enum class phase { Idle, Reading, Draining };

  conn(int fd, std::string ip, int port, bool loopback, connLimits& limits)
      : fd(fd),
        ip(std::move(ip)),
        port(port),
        remote(base::JoinHostPort(this->ip, std::to_string(port))),
        loopback(loopback),
        limits(limits) {}
  ~conn() {
    ::close(fd);
    if (counted) limits.Release(ip, loopback);
  }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  const int fd;
  const std::string ip;
  const int port;
  const std::string remote;  // "host:port"
  const bool loopback;
  connLimits& limits;
  // This end's address, asked of the kernel once rather than for every request.
  std::string localIp;
  int localPort = -1;

  phase ph = phase::Idle;
  // Idle: when the last request ended (or the connection opened); Reading: the first byte of
  // the request being read; Draining: when the refusal was sent.
  base::SteadyTime since;
  std::string buf;  // received and not yet used; the next request starts at its beginning
  size_t off = 0;   // how much of buf the library has read
  headerScan scan;
  size_t served = 0;
  // Set when the acceptor closed the connection to make room while a worker waited on it; its
  // place was given back then.
  bool evicted = false;
  bool counted = true;

  // Reads at most one chunk, waiting for the first byte as long as the socket's receive timeout
  // (linger): one call where a poll and a read would be two. As ReadSome returns.
  ssize_t ReadWaiting() {
    char chunk[readChunk];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
    return n;
  }

  // Reads what has arrived, at most one chunk, without waiting: the count, 0 at the end of the
  // stream, -1 with errno on failure (EAGAIN when nothing is there).
  ssize_t ReadSome() {
    char chunk[readChunk];
    while (true) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) buf.append(chunk, static_cast<size_t>(n));
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  // Counts bytes that just arrived towards the request being read.
  headerState Scan(base::SteadyTime now) {
    if (ph == phase::Idle) {
      ph = phase::Reading;
      since = now;
    }
    return scan.Feed(buf);
  }

  // Answers a request refused as it stands (its header or body too large, or its length
  // unreadable) and goes on to drop what the client still sends.
  void Refuse(headerState why, base::SteadyTime now) {
    std::string_view answer = why == headerState::BodyTooLarge ? bodyTooLarge
                              : why == headerState::Bad        ? badRequest
                                                               : tooLarge;
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    ph = phase::Draining;
    since = now;
    buf = std::string();
  }

  // Prepares for the next request on the connection, once the library is done with one.
  void NextRequest() {
    buf.erase(0, off);
    off = 0;
    scan = headerScan{};
    ph = phase::Idle;
    since = std::chrono::steady_clock::now();
  }
};

// The connection as the library reads and writes it: first the bytes already received, then
// the socket. Reads fail once the deadline has passed.
class connStream final : public httplib::Stream {
 public:
  connStream(conn& c, base::SteadyTime deadline) : c_(c), deadline_(deadline) {}

  bool is_readable() const override {
    return c_.off < c_.buf.size() || WaitFd(c_.fd, POLLIN, Left());
  }
  // The library asks before every write; write itself waits when the socket is full, so asking
  // the kernel each time would only cost a poll per write.
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.off == c_.buf.size()) {
      c_.buf.clear();
      c_.off = 0;
      while (true) {
        ssize_t n = c_.ReadSome();
        if (n >= 0) {
          if (n == 0) return 0;
          break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!WaitFd(c_.fd, POLLIN, Left())) return -1;
      }
    }
    size_t n = std::min(size, c_.buf.size() - c_.off);
    std::memcpy(ptr, c_.buf.data() + c_.off, n);
    c_.off += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (tlBody) {
      // Headers whose body follows from the loop are held and sent with it.
      tlHead.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    while (true) {
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitFd(c_.fd, POLLOUT, writeTimeout)) return -1;
    }
  }

  // Sends the held headers and then body, in as few calls as the socket takes them.
  bool SendWithBody(std::string_view body) {
    std::array<iovec, 2> iov = {iovec{tlHead.data(), tlHead.size()},
                                iovec{const_cast<char*>(body.data()), body.size()}};
    size_t first = 0;
    while (first < iov.size()) {
      msghdr m{};
      m.msg_iov = iov.data() + first;
      m.msg_iovlen = iov.size() - first;
      ssize_t n = ::sendmsg(c_.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!WaitFd(c_.fd, POLLOUT, writeTimeout)) return false;
        continue;
      }
      auto left = static_cast<size_t>(n);
      for (; first < iov.size() && left >= iov[first].iov_len; ++first)
        left -= iov[first].iov_len;
      if (first < iov.size()) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.ip;
    port = c_.port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (c_.localPort < 0) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
      std::tie(c_.localIp, c_.localPort) = AddrText(ss);
    }
    ip = c_.localIp;
    port = c_.localPort;
  }

  socket_t socket() const override { return c_.fd; }

  // An address in text form (an IPv4 peer of a dual-stack socket plainly) and its port.
  static std::pair<std::string, int> AddrText(const sockaddr_storage& ss) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      return {PeerHost(buf), ntohs(a->sin6_port)};
    }
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return {buf, ntohs(a->sin_port)};
  }

 private:
  base::Duration Left() const { return deadline_ - std::chrono::steady_clock::now(); }

  conn& c_;
  base::SteadyTime deadline_;
};

bool IsLoopbackAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
}

}  // namespace

struct HTTPServer::Impl {
  // Gives access to the listening socket and the request processing, which the library keeps
  // to itself.
  struct LibServer : httplib::Server {
    using httplib::Server::process_request;

    int Listener() const { return svr_sock_; }
    void CloseListener() {
      socket_t s = svr_sock_.exchange(INVALID_SOCKET);
      if (s != INVALID_SOCKET) ::close(s);
    }
    // The library listens with a backlog of 5: a few dozen clients connecting at once would see
    // their connection attempts dropped and retried a second later. Listening again only
    // changes the backlog. Our accept loop needs the socket non-blocking.
    void PrepareListener() {
      socket_t s = svr_sock_;
      if (s == INVALID_SOCKET) return;
      ::listen(s, SOMAXCONN);
      ::fcntl(s, F_SETFD, FD_CLOEXEC);
      ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
    }
    std::string BoundAddr() const {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      socket_t s = svr_sock_;
      if (s == INVALID_SOCKET || ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return "";
      }
      auto [host, port] = connStream::AddrText(ss);
      return base::JoinHostPort(host, std::to_string(port));
    }
  };

  explicit Impl(const Options& o)
      : opts(o),
        limits(o.maxConns ? o.maxConns : DefaultMaxConns(), std::max<size_t>(1, o.maxConnsPerPeer)),
        pool(maxWorkers, workerIdle, o.log),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  Options opts;
  Handler handler;
  LibServer svr;
  connLimits limits;
  workerPool pool;  // after what its jobs use
  const int wake;   // wakes the accepting thread
  std::atomic<bool> stopping = false;

  std::mutex mu;
  std::condition_variable_any cv;
  bool listening = false;
  bool serving = false;
  bool served = false;
  bool closed = false;

  // Connections that workers hand back to the accepting thread. Lock order: lingerMu, backMu.
  std::mutex backMu;
  std::vector<std::unique_ptr<conn>> back;
  // Connections that workers keep for a moment after a response.
  std::mutex lingerMu;
  std::vector<conn*> lingering;

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Hands an idle connection, or one whose request has not arrived whole, to the acceptor.
  void GiveBack(std::unique_ptr<conn> c) {
    {
      std::lock_guard lock(backMu);
      if (stopping) return;  // closes it
      back.push_back(std::move(c));
    }
    Wake();
  }

  // Waits a moment for the client's next request. True when some of it has been read;
  // otherwise the connection has gone back to the acceptor (c is then empty), or the client
  // closed it, or it was closed to make room (c is left for the caller to drop). Always in one
  // of the lists the acceptor looks at, so that it can find every idle connection.
  bool Linger(std::unique_ptr<conn>& c) {
    {
      std::lock_guard lock(lingerMu);
      lingering.push_back(c.get());
    }
    ssize_t n = c->ReadWaiting();
    int err = errno;
    std::lock_guard lock(lingerMu);
    std::erase(lingering, c.get());
    if (c->evicted) return false;
    if (n > 0) return true;
    if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) return false;
    GiveBack(std::move(c));
    return false;
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    Request r = MakeRequest(req);
    LibWriter w;
    try {
      handler(w, r);
    } catch (const AbortHandler&) {
      // A length that is never delivered makes the library drop the connection.
      res.status = 500;
      res.headers.clear();
      res.body.clear();
      res.set_content_provider(1, "text/plain",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    } catch (...) {
      if (!w.Wrote()) Error(w, "Internal Server Error", 500);
    }
    w.Finish(res, req.method == "HEAD");
  }

  // Serves the requests of a connection whose next request has arrived whole, for as long as
  // its client sends them back to back; then hands it back to the accepting thread.
  void ServeConn(std::unique_ptr<conn> c) {
    while (true) {
      bool last = stopping || c->served + 1 >= keepAliveRequests;
      bool closedByClient = false;
      tlClose = false;
      connStream s(*c, std::chrono::steady_clock::now() + opts.readHeaderTimeout);
      tlBody.reset();
      tlHead.clear();
      tlRemote = &c->remote;
      bool ok = svr.process_request(s, last, closedByClient, nullptr);
      tlRemote = nullptr;
      if (auto body = std::exchange(tlBody, nullptr); body && ok && !s.SendWithBody(*body)) return;
      ++c->served;
      if (!ok || closedByClient || last || tlClose) return;
      c->NextRequest();
      if (c->buf.empty()) {
        if (pool.Backlogged()) {
          GiveBack(std::move(c));
          return;
        }
        if (!Linger(c)) return;  // handed back, or closed
      }
      auto now = std::chrono::steady_clock::now();
      if (c->buf.empty()) {
        GiveBack(std::move(c));
        return;
      }
      switch (auto st = c->Scan(now)) {
        case headerState::Complete:
          continue;
        case headerState::Incomplete:
          break;
        default:
          c->Refuse(st, now);
          break;
      }
      GiveBack(std::move(c));
      return;
    }
  }

  base::Status Run();
  class acceptor;
};

// The accepting thread: takes new connections, reads request headers and hands whole requests
// to the workers, and closes connections that are past their time.
class HTTPServer::Impl::acceptor {
 public:
  explicit acceptor(HTTPServer::Impl& impl) : impl_(impl) {}
  ~acceptor() {
    parked_.clear();
    if (ep_ >= 0) ::close(ep_);
  }

  base::Status Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return Fail("epoll", errno);
    listener_ = impl_.svr.Listener();
    if (!Watch(impl_.wake) || !Watch(listener_)) return Fail("epoll", errno);
    auto lastSweep = std::chrono::steady_clock::now();
    std::array<epoll_event, 256> evs;
    while (!impl_.stopping) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(sweepEvery).count();
      int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), static_cast<int>(ms));
      if (n < 0 && errno != EINTR) return Fail("epoll", errno);
      for (int i = 0; i < n && !impl_.stopping; ++i) {
        int fd = evs[i].data.fd;
        if (fd == listener_) {
          if (auto st = Accept(); !st) return st;
        } else if (fd == impl_.wake) {
          TakeBack();
        } else {
          Readable(fd);
        }
      }
      auto now = std::chrono::steady_clock::now();
      if (now - lastSweep >= sweepEvery) {
        Sweep(now);
        lastSweep = now;
      }
    }
    return {};
  }

 private:
  static base::Status Fail(std::string_view what, int err) {
    return base::Fail(base::Error(fmt::format("http: {}: {}", what, base::ErrnoText(err))));
  }

  bool Watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  base::Status Accept() {
    while (true) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // Left blocking for the linger's timed read; every other call on it says MSG_DONTWAIT.
      int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        Admit(fd, ss);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return {};
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: the connection waits in the backlog until the next
        // sweep, when some may have been freed.
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, listener_, nullptr);
        paused_ = true;
        return {};
      }
      if (impl_.stopping) return {};
      return Fail("accept", err);
    }
  }

  void Admit(int fd, const sockaddr_storage& ss) {
    auto [ip, port] = connStream::AddrText(ss);
    bool loopback = IsLoopbackAddr(ss);
    auto full = impl_.limits.TryAcquire(ip, loopback);
    if (full != connLimits::Full::None) ReadArrived();
    while (full != connLimits::Full::None && CloseIdle(full, ip)) {
      full = impl_.limits.TryAcquire(ip, loopback);
    }
    if (full != connLimits::Full::None) {
      (void)::send(fd, unavailable.data(), unavailable.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      return;
    }
    int one = 1;
    // Responses go out as a header write and a body write; without this, delayed ACKs stall
    // every answer on a kept-open connection by tens of milliseconds.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(linger).count();
    timeval wait{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto c = std::make_unique<conn>(fd, std::move(ip), port, loopback, impl_.limits);
    c->since = std::chrono::steady_clock::now();
    Park(std::move(c));
  }

  // Reads what has arrived on the connections that have sent nothing so far, as the next events
  // would: a request that came whole goes to its worker, one that is refused or half sent can
  // make room, and one that the client closed makes room at once. In a burst of connections
  // none would otherwise be read before the table is full.
  void ReadArrived() {
    std::vector<int> idle;
    for (const auto& [fd, c] : parked_) {
      if (c->ph == conn::phase::Idle) idle.push_back(fd);
    }
    for (int fd : idle)
      Readable(fd);
  }

  // Closes, among the connections whose closing makes room under the limit that is full, the
  // one that has waited longest: for its next request without sending anything, for the rest of
  // a request it has begun, or for the end of a refusal. A request that has arrived whole, and
  // one that a worker serves, stay. False when there is none.
  bool CloseIdle(connLimits::Full full, const std::string& ip) {
    std::lock_guard lock(impl_.lingerMu);  // keeps the lingering ones where they are
    TakeBack();
    struct candidate {
      conn* c;
      bool parked;
    };
    std::vector<candidate> idle;
    auto fits = [&](const conn& c) {
      return (full != connLimits::Full::Share || !c.loopback) &&
             (full != connLimits::Full::Peer || c.ip == ip);
    };
    for (auto& [fd, c] : parked_) {
      if (fits(*c)) idle.push_back({c.get(), true});
    }
    for (conn* c : impl_.lingering) {
      if (!c->evicted && fits(*c)) idle.push_back({c, false});
    }
    std::sort(idle.begin(), idle.end(),
              [](const candidate& a, const candidate& b) { return a.c->since < b.c->since; });
    for (const candidate& k : idle) {
      // A request may have arrived that nobody has read yet. One that is being read has had its
      // time: a client that trickles its header in loses its place to a fresh one.
      char b;
      if (k.c->ph == conn::phase::Idle && ::recv(k.c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        continue;
      if (k.parked) {
        parked_.erase(k.c->fd);
      } else {
        // Its worker wakes up and closes it; its place is free now.
        k.c->evicted = true;
        k.c->counted = false;
        impl_.limits.Release(k.c->ip, k.c->loopback);
        ::shutdown(k.c->fd, SHUT_RDWR);
      }
      return true;
    }
    return false;
  }

  void Park(std::unique_ptr<conn> c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c->fd;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev) != 0) return;  // closes it
    int fd = c->fd;
    parked_[fd] = std::move(c);
  }

  void TakeBack() {
    uint64_t n;
    (void)!::read(impl_.wake, &n, sizeof n);
    std::vector<std::unique_ptr<conn>> back;
    {
      std::lock_guard lock(impl_.backMu);
      back.swap(impl_.back);
    }
    for (auto& c : back)
      Park(std::move(c));
  }

  void Readable(int fd) {
    auto it = parked_.find(fd);
    if (it == parked_.end()) return;
    conn& c = *it->second;
    if (c.ph == conn::phase::Draining) {
      // Dropped unread; the refusal went out already.
      for (int i = 0; i < 4; ++i) {
        ssize_t n = c.ReadSome();
        bool again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        c.buf.clear();
        if (n <= 0) {
          if (!again) parked_.erase(it);
          return;
        }
      }
      return;
    }
    // A few chunks at a time, so that one fast sender does not keep the others waiting.
    for (int i = 0; i < 4; ++i) {
      ssize_t n = c.ReadSome();
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        parked_.erase(it);
        return;
      }
      auto now = std::chrono::steady_clock::now();
      switch (auto st = c.Scan(now)) {
        case headerState::Complete: {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          std::unique_ptr<conn> whole = std::move(it->second);
          parked_.erase(it);
          impl_.pool.Enqueue([&impl = impl_, whole = std::move(whole)]() mutable {
            impl.ServeConn(std::move(whole));
          });
          return;
        }
        case headerState::Incomplete:
          break;
        default:
          c.Refuse(st, now);
          return;
      }
    }
  }

  void Sweep(base::SteadyTime now) {
    const auto& o = impl_.opts;
    for (auto it = parked_.begin(); it != parked_.end();) {
      const conn& c = *it->second;
      base::Duration limit = c.ph == conn::phase::Idle      ? o.idleTimeout
                             : c.ph == conn::phase::Reading ? o.readHeaderTimeout
                                                            : drainFor;
      if (now - c.since >= limit) {
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
    if (paused_ && Watch(listener_)) paused_ = false;
  }

  HTTPServer::Impl& impl_;
  int ep_ = -1;
  int listener_ = -1;
  bool paused_ = false;
  std::unordered_map<int, std::unique_ptr<conn>> parked_;
};

base::Status HTTPServer::Impl::Run() {
  base::Status result;
  try {
    acceptor a(*this);
    result = a.Run();
  } catch (const std::exception& e) {
    result = base::Fail(base::Error(fmt::format("http: {}", e.what())));
  }
  {
    std::lock_guard lock(mu);
    svr.CloseListener();
  }
  {
    std::lock_guard lock(backMu);
    stopping = true;
  }
  // The workers finish the requests they hold, closing their connections after them.
  pool.Shutdown();
  std::lock_guard lock(backMu);
  back.clear();
  return result;
}

HTTPServer::HTTPServer(Handler handler, Options opts) : impl_(std::make_unique<Impl>(opts)) {
  impl_->handler = std::move(handler);
  Impl* impl = impl_.get();
  auto& svr = impl_->svr;
  // Listener options: no SO_REUSEPORT (a second daemon must fail to bind), and an IPv6
  // wildcard socket also takes IPv4.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    int no = 0;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  });
  // Bodies are never used; with a limit of 0 the library skips them instead of buffering.
  svr.set_payload_max_length(0);
  // What the library announces in Keep-Alive; the connection loop here enforces them.
  svr.set_keep_alive_max_count(keepAliveRequests);
  svr.set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(opts.idleTimeout).count()));
  svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    // The request object is the library's own mutable one. Ranges and compression are the
    // handlers' business: without this the library would cut or compress every response.
    auto& mreq = const_cast<httplib::Request&>(req);
    mreq.ranges.clear();
    mreq.headers.erase("Accept-Encoding");
    if (req.has_header("Transfer-Encoding")) {
      // The library would buffer a chunked body without limit, so it stays unread; the response
      // then asks the client to close the connection rather than send more on it.
      mreq.headers.erase("Connection");
      mreq.headers.emplace("Connection", "close");
      tlClose = true;
    } else if (BodyIsRead(req)) {
      // Left unread, the body would be taken for the next request on the connection. The library
      // skips it after this returns and then calls the error handler, which serves the request.
      tlDeferred = true;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    tlDeferred = false;
    impl->Dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.set_error_handler(httplib::Server::HandlerWithResponse(
      [impl](const httplib::Request& req, httplib::Response& res) {
        if (!tlDeferred) return httplib::Server::HandlerResponse::Unhandled;
        tlDeferred = false;
        impl->Dispatch(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
  svr.set_logger([](const httplib::Request&, const httplib::Response&) { tlDeferred = false; });
}

HTTPServer::~HTTPServer() {
  (void)Shutdown(base::Context::Background());
}

base::Status HTTPServer::Listen(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Error(fmt::format("listen tcp {}: {}", addr, why)));
  };
  auto hp = base::SplitHostPort(addr);
  if (!hp) return fail(hp.error().Text());
  int port = 0;
  const std::string& ps = hp->port;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size() || port < 0 || port > 65535) {
    return fail("invalid port " + hp->port);
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->listening || impl_->closed) return fail("server already used");
  }
  std::vector<std::string> hosts = {hp->host};
  if (hp->host.empty()) hosts = {"::", "0.0.0.0"};  // every interface, IPv4 too when IPv6 is off
  int err = 0;
  bool ok = false;
  for (const std::string& h : hosts) {
    errno = 0;
    ok = port == 0 ? impl_->svr.bind_to_any_port(h) >= 0 : impl_->svr.bind_to_port(h, port);
    err = errno;
    if (ok) break;
  }
  if (!ok) {
    if (err == 0) return fail("cannot bind the address");
    return fail("bind: " + base::ErrnoText(err));
  }
  impl_->svr.PrepareListener();
  std::lock_guard lock(impl_->mu);
  impl_->listening = true;
  return {};
}

std::string HTTPServer::Addr() const {
  return impl_->svr.BoundAddr();
}

base::Status HTTPServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return base::Fail(ErrServerClosed);
    if (!impl_->listening) return base::Fail(base::Error("http: server is not listening"));
    if (impl_->serving) return base::Fail(base::Error("http: server is already serving"));
    impl_->serving = true;
  }
  base::Status result = impl_->Run();
  bool closed;
  {
    std::lock_guard lock(impl_->mu);
    impl_->served = true;
    closed = impl_->closed;
  }
  impl_->cv.notify_all();
  if (closed) return base::Fail(ErrServerClosed);
  if (!result) return result;
  return base::Fail(base::Error("http: server stopped accepting connections"));
}

base::Status HTTPServer::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->stopping = true;
    if (!impl_->serving) {
      impl_->svr.CloseListener();
    } else if (!impl_->served) {
      // Refuses new connections at once; the accepting thread closes the socket as it ends.
      int s = impl_->svr.Listener();
      if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
    }
  }
  impl_->Wake();
  std::unique_lock lock(impl_->mu);
  bool done = impl_->cv.wait(lock, ctx.Token(), [&] { return !impl_->serving || impl_->served; });
  if (!done) return base::Fail(ctx.Err() ? ctx.Err() : base::ErrCanceled);
  return {};
}

}  // namespace skeldrin::server
