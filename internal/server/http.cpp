#include "internal/server/http.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/hostport.h"
#include "internal/base/httpstatus.h"
#include "internal/server/urls.h"

namespace skeldrin::server {

bool Headers::Less::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Headers::Get(std::string_view name) const {
  auto it = fields_.find(std::string(name));
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  auto it = fields_.find(std::string(name));
  return it == fields_.end() ? std::vector<std::string>{} : it->second;
}

bool Headers::Has(std::string_view name) const {
  auto it = fields_.find(std::string(name));
  return it != fields_.end() && !it->second.empty();
}

void Headers::Set(std::string_view name, std::string value) {
  fields_[std::string(name)] = {std::move(value)};
}

void Headers::Add(std::string_view name, std::string value) {
  fields_[std::string(name)].push_back(std::move(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::string(name));
}

std::vector<std::pair<std::string, std::string>> Headers::Fields() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, values] : fields_) {
    for (const auto& v : values)
      out.emplace_back(name, v);
  }
  return out;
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

// Buffers one response and hands it to cpp-httplib when the handler is done.
class LibWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    status_ = status;
    sent_ = header_;
  }

  bool Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    body_.append(data);
    return true;
  }

  bool Wrote() const { return wrote_; }

  void Finish(httplib::Response& res) {
    if (!wrote_) WriteHeader(200);
    res.status = status_;
    res.headers.clear();
    for (auto& [name, value] : sent_.Fields()) {
      // The library adds the length itself; a line break would split the header.
      if (::strcasecmp(name.c_str(), "Content-Length") == 0) continue;
      if (value.find_first_of("\r\n") != std::string::npos) continue;
      res.headers.emplace(name, value);
    }
    res.body = std::move(body_);
  }

 private:
  Headers header_;
  Headers sent_;
  int status_ = 0;
  bool wrote_ = false;
  std::string body_;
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
  r.host = req.get_header_value("Host");
  r.remoteAddr = base::JoinHostPort(PeerHost(req.remote_addr), std::to_string(req.remote_port));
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

// The most connections served at once; later ones wait for a worker. A kept-alive connection
// holds its worker, so a small fixed pool would leave most of a few dozen clients queued.
constexpr size_t maxWorkers = 128;
// How long a worker waits for another connection before it ends: an idle daemon keeps none.
constexpr std::chrono::seconds workerIdle{10};
// Requests one kept-alive connection may carry before the server closes it.
constexpr size_t keepAliveRequests = 1000;

// Serves each connection on a worker thread, started when no idle worker is left, up to
// maxWorkers. Workers that ended are joined by the next enqueue and by shutdown, never by
// themselves.
class workerPool final : public httplib::TaskQueue {
 public:
  ~workerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::list<std::jthread> ended;
    {
      std::lock_guard lock(mu_);
      ended.splice(ended.end(), ended_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && live_ < maxWorkers) {
        try {
          auto it = workers_.emplace(workers_.end());
          *it = std::jthread([this, it] { work(it); });
          ++live_;
        } catch (const std::system_error&) {
          // No thread to be had: an existing worker takes the connection when it is free.
          workers_.pop_back();
        }
      }
      if (live_ == 0) {
        // Not even one worker: serve it here rather than leave it waiting forever.
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        mu_.unlock();
        job();
        mu_.lock();
      }
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::list<std::jthread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      all.splice(all.end(), ended_);
      all.splice(all.end(), workers_);
    }
    cv_.notify_all();
    all.clear();  // joins
  }

 private:
  void work(std::list<std::jthread>::iterator self) {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait_for(lock, workerIdle, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) break;  // idle for workerIdle, or stopping with nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    --live_;
    // Still listed among the workers unless shutdown took the list; then it joins us.
    if (!stopping_) ended_.splice(ended_.end(), workers_, self);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::jthread> workers_;
  std::list<std::jthread> ended_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct HTTPServer::Impl {
  // Gives access to the listening socket, which the library keeps to itself.
  struct LibServer : httplib::Server {
    void CloseListener() {
      socket_t s = svr_sock_.exchange(INVALID_SOCKET);
      if (s != INVALID_SOCKET) {
        ::shutdown(s, SHUT_RDWR);
        ::close(s);
      }
    }
    // The library listens with a backlog of 5: a few dozen clients connecting at once would see
    // their connection attempts dropped and retried a second later. Listening again only
    // changes the backlog.
    void WidenBacklog() {
      socket_t s = svr_sock_;
      if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
    }
    std::string BoundAddr() const {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      socket_t s = svr_sock_;
      if (s == INVALID_SOCKET || ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return "";
      }
      char buf[INET6_ADDRSTRLEN] = {};
      int port = 0;
      if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        port = ntohs(a->sin6_port);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        port = ntohs(a->sin_port);
      }
      return base::JoinHostPort(buf, std::to_string(port));
    }
  };

  Handler handler;
  LibServer svr;
  std::mutex mu;
  std::condition_variable_any cv;
  bool listening = false;
  bool serving = false;
  bool served = false;
  bool closed = false;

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
    w.Finish(res);
  }
};

HTTPServer::HTTPServer(Handler handler, Options opts) : impl_(std::make_unique<Impl>()) {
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
  if (opts.readHeaderTimeout > base::Duration(0)) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(opts.readHeaderTimeout).count();
    svr.set_read_timeout(us / 1000000, us % 1000000);
  }
  // Responses go out as a header write and a body write; without this, delayed ACKs stall
  // every answer on a kept-open connection by tens of milliseconds.
  svr.set_tcp_nodelay(true);
  // Bodies are never used; with a limit of 0 the library skips them instead of buffering.
  svr.set_payload_max_length(0);
  svr.new_task_queue = [] { return new workerPool(); };
  svr.set_keep_alive_max_count(keepAliveRequests);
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
  impl_->svr.WidenBacklog();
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
  impl_->svr.listen_after_bind();
  bool closed;
  {
    std::lock_guard lock(impl_->mu);
    impl_->served = true;
    closed = impl_->closed;
  }
  impl_->cv.notify_all();
  if (closed) return base::Fail(ErrServerClosed);
  return base::Fail(base::Error("http: server stopped accepting connections"));
}

base::Status HTTPServer::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  // Closing the listener ends the accept loop; the library then joins its workers, which finish
  // the requests they are running.
  impl_->svr.CloseListener();
  std::unique_lock lock(impl_->mu);
  bool done = impl_->cv.wait(lock, ctx.Token(), [&] { return !impl_->serving || impl_->served; });
  if (!done) return base::Fail(ctx.Err() ? ctx.Err() : base::ErrCanceled);
  return {};
}

}  // namespace skeldrin::server
