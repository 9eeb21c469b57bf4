#include "internal/server/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/hostport.h"
#include "internal/server/conn.h"
#include "internal/server/connstream.h"
#include "internal/server/headerscan.h"
#include "internal/server/httplimits.h"
#include "internal/server/snapshot.h"
#include "internal/server/urls.h"
#include "internal/server/workers.h"

namespace skeldrin::server {

const base::Error ErrServerClosed("http: Server closed");

namespace {

// The connection being served: its peer and the request's fields, as handlers see them.
thread_local conn* tlConn = nullptr;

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
  int Status() const { return status_; }
  const Headers& Sent() const { return sent_; }
  // The whole body written without a copy, if that is what was written.
  const std::shared_ptr<const std::string>& Shared() const { return shared_; }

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

// A response with a shared body whose bytes the library has written once: the same body, status
// and fields make the same bytes, which later requests send again as they are (the cached status
// document is built once per period, and so is the response that carries it).
struct prebuilt {
  std::shared_ptr<const std::string> body;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // The whole response, status line to body: [0] keeps the connection, [1] closes it.
  std::array<std::shared_ptr<const std::string>, 2> bytes;

  bool Matches(const std::shared_ptr<const std::string>& b, int st, const Headers& h) const {
    return body == b && status == st && fields == h.Fields();
  }
};

// Set while the library writes the last response of a connection.
thread_local bool tlLast = false;
// The response being written becomes a prebuilt one's bytes for the form that index names.
thread_local std::shared_ptr<prebuilt> tlPending;
thread_local int tlPendingForm = 0;

Request MakeRequest(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.proto = req.version;
  std::string_view target = req.target;
  size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  r.path = PathUnescape(r.rawPath);
  // The fields as they were sent; the library's own list lacks the empty ones.
  r.header = std::move(tlConn->scan.fields);
  r.host = r.header.Get("Host");
  r.remoteAddr = tlConn->remote;
  if (tlConn->localPort < 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(tlConn->fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      std::tie(tlConn->localIp, tlConn->localPort) = connStream::AddrText(ss);
  }
  r.localAddr = tlConn->localIp;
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

// Makes the response ask the client to close the connection, and the connection end after it.
// The request object is the library's own mutable one; the library reads its Connection field
// when it writes the response.
void CloseAfter(const httplib::Request& req) {
  auto& mreq = const_cast<httplib::Request&>(req);
  mreq.headers.erase("Connection");
  mreq.headers.emplace("Connection", "close");
  tlClose = true;
}

constexpr std::string_view unavailable =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable\n";

// The most connections open at once when the options leave it to us: half the descriptors this
// process may open (the rest are the supervisor's), and no more than 1024.
size_t DefaultMaxConns() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  return std::clamp<size_t>(rl.rlim_cur / 2, 8, 1024);
}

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
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        ready(::epoll_create1(EPOLL_CLOEXEC)),
        signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = signalId;
    if (ready >= 0 && signal >= 0) ::epoll_ctl(ready, EPOLL_CTL_ADD, signal, &ev);
  }
  ~Impl() {
    for (int fd : {wake, ready, signal})
      if (fd >= 0) ::close(fd);
  }

  // What the pollers find in an event instead of a connection's number: the run queue or the
  // end of serving.
  static constexpr uint64_t signalId = 0;

  Options opts;
  Handler handler;
  LibServer svr;
  connLimits limits;
  workerPool pool;   // after what its jobs use
  const int wake;    // wakes the accepting thread
  const int ready;   // the epoll set of the open connections, which the pollers wait on
  const int signal;  // in ready: something waits in the run queue, or serving ends
  std::atomic<bool> stopping = false;
  // The last response with a shared body, as bytes.
  snapshot<prebuilt> responses;

  std::mutex mu;
  std::condition_variable_any cv;
  bool listening = false;
  bool serving = false;
  bool served = false;
  bool closed = false;

  // The open connections by number, spread over a few tables so that the pollers seldom wait for
  // each other's lock. Each connection is either in the epoll set, armed for one event, or held
  // by the one thread that reads or serves it. Lock order: a table's lock (one at a time, or all
  // in order), then the limits'.
  struct table {
    std::mutex mu;
    std::unordered_map<uint64_t, std::unique_ptr<conn>> conns;
  };
  std::array<table, 16> tables;
  std::atomic<uint64_t> lastId = signalId;
  std::atomic<size_t> open = 0;  // connections in the tables
  table& TableOf(uint64_t id) { return tables[id % tables.size()]; }

  // Connections whose request the accepting thread found whole; a poller serves them.
  std::mutex queueMu;
  std::deque<conn*> runQueue;

  // The pollers: how many there are (changed under pollMu, so that the last one does not end
  // while a connection comes in), how many wait for an event, and when one last went back to
  // waiting or was started.
  std::mutex pollMu;
  std::atomic<size_t> pollers = 0;
  std::atomic<size_t> waiting = 0;
  std::atomic<base::SteadyTime::rep> freed = 0;

  static base::SteadyTime::rep Ticks(base::SteadyTime t) { return t.time_since_epoch().count(); }

  // Starts a poller. Under pollMu.
  void StartPoller() {
    ++pollers;
    freed = Ticks(std::chrono::steady_clock::now());
    pool.Enqueue([this] { Poll(); });
  }

  // Starts a poller when none waits for an event and there are fewer than limit.
  void MorePollers(size_t limit) {
    if (waiting > 0 || pollers >= limit) return;
    std::lock_guard lock(pollMu);
    if (waiting == 0 && pollers < limit) StartPoller();
  }

  // Adds a connection to the epoll set. False when it cannot be watched (it is then closed).
  bool Add(std::unique_ptr<conn> c) {
    c->id = ++lastId;
    {
      table& t = TableOf(c->id);
      std::lock_guard lock(t.mu);
      if (stopping) return false;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      ev.data.u64 = c->id;
      if (::epoll_ctl(ready, EPOLL_CTL_ADD, c->fd, &ev) != 0) return false;
      t.conns.emplace(c->id, std::move(c));
      ++open;
    }
    std::lock_guard lock(pollMu);
    if (pollers == 0) StartPoller();
    return true;
  }

  // Closes a connection of table t. Under t.mu.
  void Erase(table& t, uint64_t id) {
    if (t.conns.erase(id) > 0) --open;
  }

  // Hands a held connection back to the epoll set, for its next bytes.
  void Rearm(conn* c) {
    table& t = TableOf(c->id);
    std::lock_guard lock(t.mu);
    c->held = false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    if (stopping || ::epoll_ctl(ready, EPOLL_CTL_MOD, c->fd, &ev) != 0) Erase(t, c->id);
  }

  // Closes a held connection.
  void Drop(conn* c) {
    table& t = TableOf(c->id);
    std::lock_guard lock(t.mu);
    Erase(t, c->id);
  }

  // Takes a connection out of the epoll set for a thread to work on; null when it is gone or
  // held already. Under the lock of its table.
  static conn* Take(table& t, uint64_t id) {
    auto it = t.conns.find(id);
    if (it == t.conns.end() || it->second->held) return nullptr;
    it->second->held = true;
    return it->second.get();
  }

  // One poller: waits for a connection that has something to read, reads it, serves a request
  // that has arrived whole, and waits again. The first of them start as work comes in, up to one
  // per core; more only when all have been busy for a while (handlers that wait), so a kept-alive
  // connection holds no thread between its requests, and a slow handler holds up no other
  // connection.
  void Poll() {
    auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(workerIdle).count();
    while (true) {
      ++waiting;
      freed = Ticks(std::chrono::steady_clock::now());
      epoll_event ev{};
      int n = ::epoll_wait(ready, &ev, 1, static_cast<int>(idleMs));
      --waiting;
      if (stopping) break;
      if (n == 0) {
        // Idle for a while: the last one stays while a connection is open.
        std::lock_guard lock(pollMu);
        if (pollers > 1 || open == 0) break;
        continue;
      }
      if (n < 0) continue;  // EINTR
      conn* c = nullptr;
      bool whole = false;
      if (ev.data.u64 == signalId) {
        std::lock_guard lock(queueMu);
        if (runQueue.empty()) continue;
        c = runQueue.front();
        runQueue.pop_front();
        if (runQueue.empty()) {
          uint64_t v;
          (void)!::read(signal, &v, sizeof v);
        }
        whole = true;
      } else {
        table& t = TableOf(ev.data.u64);
        std::lock_guard lock(t.mu);
        c = Take(t, ev.data.u64);
        if (!c) continue;
      }
      MorePollers(basePollers());
      if (whole) {
        Serve(c);
      } else {
        Readable(c, true);
      }
    }
    std::lock_guard lock(pollMu);
    --pollers;
  }

  static size_t basePollers() {
    static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, maxWorkers);
    return n;
  }

  // Reads what has arrived on a held connection: drops what a refused one still sends, and
  // serves (or, from the accepting thread, queues) a request once it has arrived whole.
  void Readable(conn* c, bool serve) {
    if (c->ph == conn::phase::Draining) {
      // Dropped unread; the refusal went out already.
      for (int i = 0; i < 4; ++i) {
        ssize_t n = c->ReadSome();
        bool again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        c->buf.clear();
        if (n <= 0) {
          if (again) break;
          Drop(c);
          return;
        }
      }
      Rearm(c);
      return;
    }
    // A few chunks at a time, so that one fast sender does not keep the others waiting.
    for (int i = 0; i < 4; ++i) {
      ssize_t n = c->ReadSome();
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        Drop(c);
        return;
      }
      auto now = std::chrono::steady_clock::now();
      switch (auto st = c->Scan(now)) {
        case headerState::Complete:
          if (serve) {
            Serve(c);
          } else {
            Queue(c);
          }
          return;
        case headerState::Incomplete:
          break;
        default:
          c->Refuse(st, now);
          Rearm(c);
          return;
      }
    }
    Rearm(c);
  }

  // Leaves a held connection whose request is whole for a poller.
  void Queue(conn* c) {
    if (stopping) {
      Drop(c);
      return;
    }
    {
      std::lock_guard lock(queueMu);
      runQueue.push_back(c);
      uint64_t one = 1;
      (void)!::write(signal, &one, sizeof one);
    }
    MorePollers(maxWorkers);
  }

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Whether every poller is busy now.
  bool Busy() const { return pollers > 0 && waiting == 0; }

  // Starts one more poller when every one has been busy for a while: they may all wait in
  // handlers. Called by the accepting thread.
  void Unstall(base::SteadyTime now) {
    if (!Busy() || Ticks(now) - freed < Ticks(base::SteadyTime(stallAfter))) return;
    std::lock_guard lock(pollMu);
    if (Busy() && pollers < maxWorkers) StartPoller();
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
    bool head = req.method == "HEAD";
    if (!head && w.Shared() && w.Status() < 400) {
      // The library closes the connection after this response on these terms alone.
      int form = tlLast || req.get_header_value("Connection") == "close" ? 1 : 0;
      const auto& known = responses.Load();
      if (known && known->Matches(w.Shared(), w.Status(), w.Sent())) {
        if (known->bytes[form]) {
          // What the library still writes (a status line and its own fields) is dropped.
          res.status = w.Status();
          res.headers.clear();
          tlBody = known->bytes[form];
          tlWhole = true;
          return;
        }
        tlPending = std::make_shared<prebuilt>(*known);
      } else {
        tlPending =
            std::make_shared<prebuilt>(prebuilt{w.Shared(), w.Status(), w.Sent().Fields(), {}});
      }
      tlPendingForm = form;
    }
    w.Finish(res, head);
  }

  // Keeps the bytes the library wrote for a pending prebuilt response, and returns them whole.
  std::shared_ptr<const std::string> Prebuild(const std::string& body) {
    auto p = std::exchange(tlPending, nullptr);
    // Only a response whose head says what the form does is kept.
    bool closes = tlHead.find("\r\nConnection: close\r\n") != std::string::npos;
    if (closes != (tlPendingForm == 1)) return nullptr;
    auto whole = std::make_shared<std::string>();
    whole->reserve(tlHead.size() + body.size());
    whole->append(tlHead).append(body);
    p->bytes[tlPendingForm] = whole;
    responses.Store(std::move(p));
    return whole;
  }

  // Serves the requests of a held connection whose next request has arrived whole, for as long
  // as its client has sent them; then hands it back to the epoll set.
  void Serve(conn* c) {
    while (true) {
      bool last = stopping || c->served + 1 >= keepAliveRequests;
      bool closedByClient = false;
      tlClose = false;
      connStream s(*c, std::chrono::steady_clock::now() + opts.readHeaderTimeout);
      tlBody.reset();
      tlHead.clear();
      tlPending.reset();
      tlLast = last;
      tlConn = c;
      bool ok = false;
      try {
        ok = svr.process_request(s, last, closedByClient, nullptr);
      } catch (const std::exception& e) {
        // The handler's own failures are answered in Dispatch; this is the server's (memory).
        opts.log.Error("background task failed", {{"err", base::Error(e.what())}});
      }
      tlConn = nullptr;
      auto body = std::exchange(tlBody, nullptr);
      bool whole = std::exchange(tlWhole, false);
      if (body && ok && tlPending) {
        if (auto built = Prebuild(*body)) {
          body = std::move(built);
          whole = true;
        }
      }
      tlPending.reset();
      if (body && ok && !s.SendWithBody(whole ? std::string_view() : tlHead, *body)) {
        Drop(c);
        return;
      }
      ++c->served;
      if (!ok || closedByClient || last) {
        Drop(c);
        return;
      }
      if (tlClose) {
        c->Shut(std::chrono::steady_clock::now());
        Rearm(c);
        return;
      }
      c->NextRequest();
      if (c->buf.empty()) break;
      auto now = std::chrono::steady_clock::now();
      auto st = c->Scan(now);
      if (st == headerState::Complete) continue;
      if (st != headerState::Incomplete) c->Refuse(st, now);
      break;
    }
    Rearm(c);
  }

  base::Status Run();
  class acceptor;
};

// The accepting thread: takes new connections, closes connections that are past their time or
// whose place a new one needs, and starts a poller when all of them have been busy for a while.
class HTTPServer::Impl::acceptor {
 public:
  explicit acceptor(HTTPServer::Impl& impl) : impl_(impl) {}
  ~acceptor() {
    if (ep_ >= 0) ::close(ep_);
  }

  base::Status Run() {
    if (impl_.ready < 0 || impl_.signal < 0) return Fail("epoll", EMFILE);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return Fail("epoll", errno);
    listener_ = impl_.svr.Listener();
    if (!Watch(impl_.wake) || !Watch(listener_)) return Fail("epoll", errno);
    auto lastSweep = std::chrono::steady_clock::now();
    std::array<epoll_event, 64> evs;
    while (!impl_.stopping) {
      auto ms =
          std::chrono::ceil<std::chrono::milliseconds>(impl_.Busy() ? stallAfter : sweepEvery);
      int n =
          ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), static_cast<int>(ms.count()));
      if (n < 0 && errno != EINTR) return Fail("epoll", errno);
      for (int i = 0; i < n && !impl_.stopping; ++i) {
        int fd = evs[i].data.fd;
        if (fd == listener_) {
          if (auto st = Accept(); !st) return st;
        } else if (fd == impl_.wake) {
          uint64_t v;
          (void)!::read(impl_.wake, &v, sizeof v);
        }
      }
      auto now = std::chrono::steady_clock::now();
      impl_.Unstall(now);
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
      // Blocking: every call on it but the body's writes says MSG_DONTWAIT, and those wait.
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
    auto c = std::make_unique<conn>(fd, std::move(ip), port, loopback, impl_.limits);
    c->since = std::chrono::steady_clock::now();
    (void)impl_.Add(std::move(c));
  }

  // Reads what has arrived on the connections that have sent nothing so far, as a poller would:
  // a request that came whole goes to a poller, one that is refused or half sent can make room,
  // and one that the client closed makes room at once. In a burst of connections the pollers
  // may not have read them before the table is full.
  void ReadArrived() {
    std::vector<conn*> idle;
    for (auto& t : impl_.tables) {
      std::lock_guard lock(t.mu);
      for (const auto& [id, c] : t.conns) {
        if (!c->held && c->ph == conn::phase::Idle) idle.push_back(Impl::Take(t, id));
      }
    }
    for (conn* c : idle)
      impl_.Readable(c, false);
  }

  // Closes, among the connections whose closing makes room under the limit that is full, the
  // one that has waited longest: for its next request without sending anything, for the rest of
  // a request it has begun, or for the end of a refusal. A request that has arrived whole, and
  // one that a poller serves, stay. False when there is none.
  bool CloseIdle(connLimits::Full full, const std::string& ip) {
    std::array<std::unique_lock<std::mutex>, std::tuple_size_v<decltype(impl_.tables)>> locks;
    for (size_t i = 0; i < locks.size(); ++i)
      locks[i] = std::unique_lock(impl_.tables[i].mu);
    std::vector<conn*> idle;
    auto fits = [&](const conn& c) {
      return (full != connLimits::Full::Share || !c.loopback) &&
             (full != connLimits::Full::Peer || c.ip == ip);
    };
    for (auto& t : impl_.tables) {
      for (auto& [id, c] : t.conns) {
        if (!c->held && fits(*c)) idle.push_back(c.get());
      }
    }
    std::sort(idle.begin(), idle.end(),
              [](const conn* a, const conn* b) { return a->since < b->since; });
    for (conn* c : idle) {
      // A request may have arrived that nobody has read yet. One that is being read has had its
      // time: a client that trickles its header in loses its place to a fresh one.
      char b;
      if (c->ph == conn::phase::Idle && ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
      impl_.Erase(impl_.TableOf(c->id), c->id);
      return true;
    }
    return false;
  }

  void Sweep(base::SteadyTime now) {
    const auto& o = impl_.opts;
    for (auto& t : impl_.tables) {
      std::lock_guard lock(t.mu);
      for (auto it = t.conns.begin(); it != t.conns.end();) {
        const conn& c = *it->second;
        if (c.held) {
          ++it;
          continue;
        }
        base::Duration limit = c.ph == conn::phase::Idle      ? o.idleTimeout
                               : c.ph == conn::phase::Reading ? o.readHeaderTimeout
                                                              : drainFor;
        if (now - c.since >= limit) {
          it = t.conns.erase(it);
          --impl_.open;
        } else {
          ++it;
        }
      }
    }
    if (paused_ && Watch(listener_)) paused_ = false;
  }

  HTTPServer::Impl& impl_;
  int ep_ = -1;
  int listener_ = -1;
  bool paused_ = false;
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
  for (auto& t : tables) {
    std::lock_guard lock(t.mu);
    stopping = true;
  }
  // Never read again: every poller sees it and ends, once done with what it holds.
  uint64_t one = 1;
  (void)!::write(signal, &one, sizeof one);
  pool.Shutdown();
  runQueue.clear();
  for (auto& t : tables) {
    std::lock_guard lock(t.mu);
    t.conns.clear();
  }
  open = 0;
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
      // The library would buffer a chunked body without limit, so it stays unread here (it has
      // arrived whole and within the bound, see chunkScan); the response then asks the client to
      // close the connection rather than send more on it.
      CloseAfter(req);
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
        // Runs for every response of 400 or more, before the library writes it.
        auto handled = httplib::Server::HandlerResponse::Unhandled;
        if (tlDeferred) {
          tlDeferred = false;
          impl->Dispatch(req, res);
          handled = httplib::Server::HandlerResponse::Handled;
        }
        // The client may have meant its bytes otherwise than they were read: none after this
        // request is taken for another.
        if (res.status == 400) CloseAfter(req);
        return handled;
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
