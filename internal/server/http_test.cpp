#include "internal/server/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/redact/redact.h"
#include "internal/server/guards.h"
#include "internal/server/httplimits.h"
#include "internal/server/httpserver.h"
#include "internal/server/respond.h"
#include "internal/server/testutil.h"
#include "tests/support/process/process.h"

namespace skeldrin::server {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testutil::CapturedLog;
using testutil::Served;
using Clock = std::chrono::steady_clock;

// Answers with what the handler saw of the request.
void Echo(ResponseWriter& w, Request& r) {
  nlohmann::ordered_json out = {{"method", r.method},
                                {"path", r.path},
                                {"rawPath", r.rawPath},
                                {"rawQuery", r.rawQuery},
                                {"host", r.host},
                                {"remote", r.remoteAddr},
                                {"loopback", isLoopback(r.remoteAddr)}};
  w.Header().Set("Content-Type", "application/json");
  w.Write(out.dump());
}

TEST(HTTPServer, HandsTheRequestOver) {
  Served s(Echo);
  auto res = s.Do("GET", "/a%20b/c?x=1&y=%20", {{"Host", "Mac.local:8825"}});
  ASSERT_EQ(res.status, 200);
  auto got = res.JSON();
  EXPECT_EQ(got["method"], "GET");
  EXPECT_EQ(got["path"], "/a b/c");
  EXPECT_EQ(got["rawPath"], "/a%20b/c");
  EXPECT_EQ(got["rawQuery"], "x=1&y=%20");
  EXPECT_EQ(got["host"], "Mac.local:8825");
  EXPECT_TRUE(got["remote"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(got["loopback"], true);
}

TEST(HTTPServer, ServesOnIPv6Loopback) {
  Served s(Echo, "[::1]:0");
  EXPECT_TRUE(s.Server().Addr().starts_with("[::1]:"));
  auto got = s.Do("GET", "/").JSON();
  EXPECT_TRUE(got["remote"].get<std::string>().starts_with("[::1]:"));
  EXPECT_EQ(got["loopback"], true);
}

TEST(HTTPServer, EmptyHostListensEverywhereAndNamesIPv4PeersPlainly) {
  HTTPServer srv(Echo);
  ASSERT_TRUE(srv.Listen(":0").has_value());
  auto hp = base::SplitHostPort(srv.Addr());
  ASSERT_TRUE(hp.has_value());
  std::jthread t([&] { (void)srv.Serve(); });
  httplib::Client cli("127.0.0.1", std::stoi(hp->port));
  auto res = cli.Get("/");
  ASSERT_TRUE(res);
  auto got = nlohmann::json::parse(res->body);
  EXPECT_TRUE(got["remote"].get<std::string>().starts_with("127.0.0.1:")) << got["remote"];
  ASSERT_TRUE(srv.Shutdown(base::Context::Background()).has_value());
}

TEST(HTTPServer, ListenFailures) {
  Served first(Echo);
  HTTPServer second(Echo);
  std::string addr = "127.0.0.1:" + std::to_string(first.Port());
  auto st = second.Listen(addr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "listen tcp " + addr + ": bind: address already in use");

  struct Case {
    std::string addr, err;
  };
  for (const Case& c : std::vector<Case>{
           {"8825", "listen tcp 8825: missing port in address"},
           {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port http"},
           {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port 70000"},
       }) {
    HTTPServer srv(Echo);
    auto r = srv.Listen(c.addr);
    ASSERT_FALSE(r.has_value()) << c.addr;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(HTTPServer, ServeAfterShutdownReportsClosed) {
  HTTPServer srv(Echo);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").has_value());
  ASSERT_TRUE(srv.Shutdown(base::Context::Background()).has_value());
  auto st = srv.Serve();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrServerClosed));

  HTTPServer idle(Echo);
  EXPECT_FALSE(idle.Serve().has_value());  // not listening
}

TEST(HTTPServer, ServeReturnsClosedOnShutdown) {
  HTTPServer srv(Echo);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0").has_value());
  base::Status result;
  std::jthread t([&] { result = srv.Serve(); });
  auto hp = base::SplitHostPort(srv.Addr());
  httplib::Client cli("127.0.0.1", std::stoi(hp->port));
  ASSERT_TRUE(cli.Get("/"));
  ASSERT_TRUE(srv.Shutdown(base::Context::Background()).has_value());
  t.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), ErrServerClosed));
}

TEST(HTTPServer, ServesManyKeptAliveConnectionsAtOnce) {
  // Each request waits in the handler until all of them are there: a server that held further
  // connections back behind a few busy workers would never get them all in.
  constexpr int n = 40;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Served s([&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    w.Write(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= n; }) ? "together"
                                                                                     : "alone");
  });
  std::vector<std::string> got(n);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        httplib::Client c(s.Host(), s.Port());
        c.set_keep_alive(true);
        c.set_read_timeout(90, 0);
        auto first = c.Get("/");
        auto second = c.Get("/");  // on the same connection
        got[i] = (first ? first->body : "failed") + " " + (second ? second->body : "failed");
      });
    }
  }
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(got[i], "together together") << "client " << i;
}

TEST(HTTPServer, RequestBodiesDoNotSpillIntoTheNextRequest) {
  std::mutex mu;
  std::vector<std::string> peers;
  Served s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      peers.push_back(r.remoteAddr);
    }
    w.Write(r.method + " " + r.path);
  });
  // The requests travel over one kept-alive connection; a body left unread (one larger than the
  // library's read buffer) would be taken for the start of the next request.
  httplib::Client cli("127.0.0.1", s.Port());
  cli.set_keep_alive(true);
  auto post = cli.Post("/api/drain", std::string(100000, 'x'), "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, "POST /api/drain");
  auto get = cli.Get("/healthz");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "GET /healthz");
  auto empty = cli.Post("/api/resume", "", "text/plain");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "POST /api/resume");
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[1], peers[0]);  // one connection throughout
  EXPECT_EQ(peers[2], peers[0]);
}

TEST(HTTPServer, ChunkedBodiesEndTheConnection) {
  Served s([](ResponseWriter& w, Request& r) { w.Write(r.method + " " + r.path); });
  std::string body(20000, 'x');
  auto res = testutil::ParseRaw(
      s.Raw(fmt::format("POST /api/drain HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "{:x}\r\n{}\r\n0\r\n\r\n",
                        body.size(), body)));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "POST /api/drain");
  EXPECT_EQ(res.Header("Connection"), "close");
}

TEST(HTTPServer, RangeAndCompressionAreLeftToHandlers) {
  Served s([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(std::string(4000, 'a'));
  });
  auto res = s.Do("GET", "/", {{"Range", "bytes=0-9"}, {"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), 4000u);
  EXPECT_FALSE(res.HasHeader("Content-Encoding"));
  EXPECT_FALSE(res.HasHeader("Content-Range"));
}

// A body written as a shared document goes out as it is, alone or beside written parts.
TEST(HTTPServer, SharedBodiesGoOutWhole) {
  const auto doc = std::make_shared<const std::string>(std::string(40000, 'd') + "\n");
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> write;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"alone", [&](ResponseWriter& w) { w.WriteShared(doc); }, *doc},
      {"then a part",
       [&](ResponseWriter& w) {
         w.WriteShared(doc);
         w.Write("tail");
       },
       *doc + "tail"},
      {"after a part",
       [&](ResponseWriter& w) {
         w.Write("head");
         w.WriteShared(doc);
       },
       "head" + *doc},
      {"through the recorder",
       [&](ResponseWriter& w) {
         statusRecorder rec(w);
         rec.WriteShared(doc);
       },
       *doc},
  };
  for (const Case& c : cases) {
    Served s([&](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.Header().Set("Cache-Control", "no-store");
      c.write(w);
    });
    for (const std::string method : {"GET", "HEAD"}) {
      const std::string raw = s.Raw(method + " /api/status HTTP/1.1\r\nHost: " + s.HostHeader() +
                                    "\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n");
      const size_t end = raw.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << c.name << " " << method;
      const std::string head = raw.substr(0, end + 2);
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << " " << method;
      const size_t type = head.find("\r\nContent-Type: application/json; charset=utf-8\r\n");
      EXPECT_NE(type, std::string::npos) << c.name << " " << method << head;
      EXPECT_EQ(head.find("Content-Type:", type + 3), std::string::npos)
          << c.name << " " << method << " sends one type: " << head;
      EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", c.body.size())),
                std::string::npos)
          << c.name << " " << method << head;
      EXPECT_EQ(raw.substr(end + 4), method == "GET" ? c.body : "") << c.name << " " << method;
    }
  }
}

// Sends bytes as they are and reads until the server closes the connection.
std::string readToClose(const Served& s, const std::string& bytes) {
  const int fd = s.Dial();
  if (fd < 0) return "";
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Two requests sent back to back on one connection get their answers whole and in order.
TEST(HTTPServer, SharedBodiesKeepTheirPlaceOnAKeptConnection) {
  const auto doc = std::make_shared<const std::string>(std::string(300000, 'd') + "\n");
  Served s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/small") {
      w.Write("small\n");
      return;
    }
    w.WriteShared(doc);
  });
  const std::string host = "Host: " + s.HostHeader() + "\r\n";
  const std::string raw =
      readToClose(s, "GET /doc HTTP/1.1\r\n" + host + "\r\n" + "HEAD /doc HTTP/1.1\r\n" + host +
                         "\r\n" + "GET /doc HTTP/1.1\r\n" + host + "\r\n" +
                         "GET /small HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  std::vector<std::string> bodies;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t end = raw.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << "answer " << i;
    const std::string head = raw.substr(at, end + 2 - at);
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << "answer " << i << ": " << head;
    const size_t len = head.find("Content-Length: ");
    ASSERT_NE(len, std::string::npos) << head;
    const size_t n = std::stoul(head.substr(len + 16));
    const size_t sent = i == 1 ? 0 : n;  // HEAD announces the length only
    bodies.push_back(raw.substr(end + 4, sent));
    at = end + 4 + sent;
  }
  EXPECT_EQ(at, raw.size());
  EXPECT_EQ(bodies, (std::vector<std::string>{*doc, "", *doc, "small\n"}));
}

// A request that arrives in parts after a shared body, and one sent behind it, are answered whole
// and in order on the kept connection.
TEST(HTTPServer, SplitAndQueuedRequestsAfterASharedBody) {
  const auto doc = std::make_shared<const std::string>(std::string(100000, 'd') + "\n");
  Served s([&](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Path", r.path);
    w.WriteShared(doc);
  });
  const int fd = s.Dial();
  ASSERT_GE(fd, 0);
  auto sendAll = [&](const std::string& bytes) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  };
  std::string raw;
  // Reads until n answers have come whole.
  auto readAnswers = [&](size_t n) {
    char buf[65536];
    while (true) {
      size_t at = 0, whole = 0;
      for (; whole < n; ++whole) {
        const size_t end = raw.find("\r\n\r\n", at);
        const size_t len = raw.find("Content-Length: ", at);
        if (end == std::string::npos || len == std::string::npos || len > end) break;
        const size_t next = end + 4 + std::stoul(raw.substr(len + 16));
        if (raw.size() < next) break;
        at = next;
      }
      if (whole == n) return;
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      raw.append(buf, static_cast<size_t>(got));
    }
  };
  const std::string host = "Host: " + s.HostHeader() + "\r\n";
  sendAll("GET /one HTTP/1.1\r\n" + host + "\r\n");
  readAnswers(1);
  const std::string two = "GET /two HTTP/1.1\r\n" + host + "\r\n";
  sendAll(two.substr(0, 9));
  sendAll(two.substr(9) + "GET /three HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  readAnswers(3);
  ::close(fd);
  size_t at = 0;
  for (const std::string path : {"/one", "/two", "/three"}) {
    const size_t end = raw.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << path;
    const std::string head = raw.substr(at, end + 2 - at);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << path << head;
    EXPECT_NE(head.find("\r\nX-Path: " + path + "\r\n"), std::string::npos) << path << head;
    EXPECT_NE(head.find(fmt::format("\r\nContent-Length: {}\r\n", doc->size())), std::string::npos)
        << path << head;
    EXPECT_EQ(raw.substr(end + 4, doc->size()), *doc) << path;
    at = end + 4 + doc->size();
  }
  EXPECT_EQ(at, raw.size());
}

// Field names match without regard to case; a name keeps the spelling it was first given, and
// the fields come grouped by name in name order.
TEST(Headers, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Headers h;
  EXPECT_EQ(h.Get("X-Missing"), "");
  EXPECT_FALSE(h.Has("X-Missing"));
  h.Add("x-b", "1");
  h.Add("X-A", "a");
  h.Add("X-B", "2");
  h.Set("Content-Type", "text/plain");
  h.Set("CONTENT-TYPE", "application/json");
  EXPECT_EQ(
      h.Fields(),
      (Fields{{"Content-Type", "application/json"}, {"X-A", "a"}, {"x-b", "1"}, {"x-b", "2"}}));
  EXPECT_EQ(h.Get("X-b"), "1");
  EXPECT_EQ(h.Values("X-B"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("content-type"));
  h.Set("X-B", "3");
  EXPECT_EQ(h.Values("x-b"), (std::vector<std::string>{"3"}));
  h.Del("x-a");
  h.Del("X-None");
  EXPECT_EQ(h.Fields(), (Fields{{"Content-Type", "application/json"}, {"x-b", "3"}}));
  // A name that is a prefix of another is a name of its own.
  h.Set("X", "short");
  h.Set("X-", "dash");
  EXPECT_EQ(h.Get("x"), "short");
  EXPECT_EQ(h.Get("x-"), "dash");
  EXPECT_EQ(h.Fields().size(), 4u);
}

TEST(HTTPServer, HeadersTakeEffectWithTheStatus) {
  Served s([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Before", "1");
    w.Header().Set("Content-Length", "999");
    w.WriteHeader(418);
    w.Header().Set("X-After", "1");
    w.WriteHeader(500);  // ignored: the status is sent
    w.Write("teapot");
  });
  auto res = s.Do("GET", "/");
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.Header("X-Before"), "1");
  EXPECT_FALSE(res.HasHeader("X-After"));
  EXPECT_EQ(res.Header("Content-Length"), "6");
  EXPECT_EQ(res.body, "teapot");
}

TEST(HTTPServer, TricklingHeadersNeitherHoldTheServerNorStayOpen) {
  // Each trickler sends a byte of its header every 200 ms and never the end of it: no single read
  // waits long, yet the header never arrives. The time-out leaves a loaded machine room to answer
  // the one request well before it.
  constexpr auto headerTimeout = 10s;
  constexpr int n = 200;
  std::atomic<int> served = 0;
  HTTPServer::Options opts;
  opts.readHeaderTimeout = headerTimeout;
  Served s(
      [&](ResponseWriter& w, Request&) {
        ++served;
        w.Write("ok");
      },
      "127.0.0.1:0", opts);
  struct trickler {
    int fd = -1;
    Clock::time_point first;
    std::optional<Clock::duration> lived;  // until the server closed the connection
  };
  std::vector<trickler> ts(n);
  for (auto& t : ts) {
    t.fd = s.Dial();
    ASSERT_GE(t.fd, 0);
    t.first = Clock::now();
    std::string start = "GET /healthz HTTP/1.1\r\nHost: h\r\nX-Slow: ";
    ASSERT_EQ(::send(t.fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
  }
  std::jthread drip([&] {
    const auto giveUp = Clock::now() + headerTimeout + 10s;
    std::vector<pollfd> fds(n);
    while (Clock::now() < giveUp) {
      int open = 0;
      for (int i = 0; i < n; ++i) {
        fds[i] = {ts[i].lived ? -1 : ts[i].fd, POLLIN, 0};
        if (ts[i].lived) continue;
        ++open;
        (void)::send(ts[i].fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      if (open == 0) return;
      auto until = Clock::now() + 200ms;
      while (Clock::now() < until) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) <= 0) continue;
        for (int i = 0; i < n; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[256];
          if (::recv(ts[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
          ts[i].lived = Clock::now() - ts[i].first;
          fds[i].fd = -1;
        }
      }
    }
  });

  const auto asked = Clock::now();
  httplib::Client cli(s.Host(), s.Port());
  cli.set_connection_timeout(30, 0);
  cli.set_read_timeout(30, 0);
  auto res = cli.Get("/healthz");
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  // Held by the tricklers, it would be answered only as their time-out closed them.
  EXPECT_LT(took, headerTimeout - 500ms);

  drip.join();
  for (int i = 0; i < n; ++i) {
    ::close(ts[i].fd);
    ASSERT_TRUE(ts[i].lived) << "trickler " << i << " still open";
    EXPECT_GE(*ts[i].lived, headerTimeout - 50ms) << "trickler " << i;
    // Closed at its own time-out, not at the next one: a loaded sanitizer run may add a little.
    EXPECT_LT(*ts[i].lived, 2 * headerTimeout) << "trickler " << i;
  }
  EXPECT_EQ(served, 1);
}

// Sends a request on an open connection and reads its response; "" when the connection ended.
std::string RoundTrip(int fd, const std::string& request) {
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (out.find("\r\n\r\n") == std::string::npos || !out.ends_with("ok")) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A kept connection whose client pauses between its requests is still answered, and one that
// falls silent holds no worker: shutdown finds none busy and closes it.
TEST(HTTPServer, AKeptConnectionThatFallsSilentHoldsNoWorker) {
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); });
  const int fd = s.Dial();
  ASSERT_GE(fd, 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: " + s.HostHeader() + "\r\n\r\n";
  EXPECT_TRUE(RoundTrip(fd, req).starts_with("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(200ms);  // a pause: the connection waits with no thread on it
  EXPECT_TRUE(RoundTrip(fd, req).starts_with("HTTP/1.1 200 OK\r\n"));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  EXPECT_TRUE(s.Server().Shutdown(ctx).has_value());
  cancel();
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
}

// Kept-alive connections between their requests hold no thread: far more of them than the
// server ever runs threads stay open and idle, a new client is served meanwhile, and each idle one
// is served again when it sends its next request, in any order.
TEST(HTTPServer, ManyIdleKeptConnectionsLeaveRoomForNewRequests) {
  HTTPServer::Options opts;
  // Only the test closes connections here, however slow the machine.
  opts.idleTimeout = 10min;
  opts.readHeaderTimeout = 10min;
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, "127.0.0.1:0", opts);
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  constexpr size_t n = 3 * maxWorkers;
  std::vector<int> kept;
  for (size_t i = 0; i < n; ++i) {
    kept.push_back(s.Dial());
    ASSERT_GE(kept.back(), 0);
    ASSERT_TRUE(RoundTrip(kept.back(), get).ends_with("ok")) << "connection " << i;
  }
  const int fresh = s.Dial();
  EXPECT_TRUE(RoundTrip(fresh, get).ends_with("ok"));
  // Every idle one asks at once, then they read their answers, the newest first.
  for (int fd : kept)
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  for (size_t i = n; i-- > 0;)
    EXPECT_TRUE(RoundTrip(kept[i], "").ends_with("ok")) << "connection " << i;
  for (int fd : kept)
    ::close(fd);
  ::close(fresh);
}

// Waits until the server has read every byte sent on the client connection fd, as the kernel's
// table of TCP sockets tells (the queue of the server's end, on IPv4 loopback, is empty).
bool ReadByServer(int fd) {
  sockaddr_in self{};
  sockaddr_in peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  // The server's end: local is the peer's address, remote is ours.
  const std::string local = fmt::format("0100007F:{:04X}", ntohs(peer.sin_port));
  const std::string remote = fmt::format("0100007F:{:04X}", ntohs(self.sin_port));
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the column names
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, l, r, state, queues;
      fields >> slot >> l >> r >> state >> queues;
      if (l != local || r != remote) continue;
      if (queues.ends_with(":00000000")) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Whether the server closed the connection (reading anything else fails the test).
bool ClosedByServer(int fd) {
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_LE(n, 0) << std::string(buf, std::max<ssize_t>(n, 0));
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(HTTPServer, BeyondTheConnectionLimitIdleConnectionsGoFirst) {
  HTTPServer::Options opts;
  opts.maxConns = 4;
  // Only the limit closes a connection here: the server's own waits are far past the test's
  // steps, however slow the machine.
  opts.idleTimeout = 10min;
  opts.readHeaderTimeout = 10min;
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, "127.0.0.1:0", opts);
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

  // Four kept-alive connections, idle after a request each: a fifth one closes the oldest.
  std::vector<int> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(s.Dial());
    EXPECT_TRUE(RoundTrip(kept.back(), get).ends_with("ok"));
  }
  int fifth = s.Dial();
  EXPECT_TRUE(RoundTrip(fifth, get).ends_with("ok"));
  EXPECT_TRUE(ClosedByServer(kept[0]));
  EXPECT_TRUE(RoundTrip(kept[1], get).ends_with("ok"));

  for (int fd : kept)
    ::close(fd);
  ::close(fifth);

  // Four connections in the middle of a request, and none idle: a request that arrives whole
  // takes the place of one of them (the one that began longest ago), and the rest go on.
  Served full([](ResponseWriter& w, Request&) { w.Write("ok"); }, "127.0.0.1:0", opts);
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(full.Dial());
    ASSERT_EQ(::send(busy.back(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
    ASSERT_TRUE(ReadByServer(busy.back()));
  }
  EXPECT_EQ(testutil::ParseRaw(full.Raw(get)).status, 200);
  EXPECT_TRUE(ClosedByServer(busy[0]));
  for (size_t i = 1; i < busy.size(); ++i)
    EXPECT_TRUE(RoundTrip(busy[i], "Host: h\r\n\r\n").ends_with("ok")) << "connection " << i;
  for (int fd : busy)
    ::close(fd);
}

TEST(HTTPServer, BodiesAreReadBeforeAWorkerTakesTheRequest) {
  // Far more requests whose body is slow to come than there are workers: none holds one.
  constexpr int slow = 200;
  HTTPServer::Options opts;
  opts.readHeaderTimeout = 120s;
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); }, "127.0.0.1:0", opts);
  std::vector<int> posts;
  for (int i = 0; i < slow; ++i) {
    posts.push_back(s.Dial());
    std::string head = "POST /api/drain HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nx";
    ASSERT_EQ(::send(posts.back(), head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  }
  for (int fd : posts)
    ASSERT_TRUE(ReadByServer(fd));
  httplib::Client cli(s.Host(), s.Port());
  cli.set_read_timeout(60, 0);  // a backstop: the answer comes at once
  auto res = cli.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  // A body that arrives in the end is answered as before.
  EXPECT_TRUE(RoundTrip(posts[0], std::string(999, 'x')).ends_with("ok"));
  for (int fd : posts)
    ::close(fd);
}

TEST(HTTPServer, BodyLengthsTheServerWillNotRead) {
  std::atomic<int> reached = 0;
  Served s([&](ResponseWriter& w, Request&) {
    ++reached;
    w.Write("ok");
  });
  struct Case {
    std::string name;
    std::string lengthFields;
    std::string body;
    int status;
  };
  const std::string most(128 * 1024, 'b');
  for (const Case& c : std::vector<Case>{
           {"the most", "Content-Length: 131072\r\n", most, 200},
           {"one byte more", "Content-Length: 131073\r\n", most + "b", 413},
           {"past any size", "Content-Length: 99999999999999999999999\r\n", "", 400},
           {"not a number", "Content-Length: 12abc\r\n", "", 400},
           {"negative", "Content-Length: -1\r\n", "", 400},
           {"two that differ", "Content-Length: 1\r\ncontent-length: 2\r\n", "bb", 400},
           {"two that agree", "Content-Length: 2\r\ncontent-length: 2\r\n", "bb", 200},
       }) {
    SCOPED_TRACE(c.name);
    reached = 0;
    auto res = testutil::ParseRaw(
        s.Raw("POST /api/drain HTTP/1.1\r\nHost: h\r\n" + c.lengthFields + "\r\n" + c.body));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(reached, c.status == 200 ? 1 : 0);
  }
  EXPECT_EQ(s.Do("GET", "/").body, "ok");
}

// A chunked POST /api/drain with the marker header whose body is the bytes given.
std::string ChunkedPost(const std::string& body) {
  return "POST /api/drain HTTP/1.1\r\nHost: h\r\nX-Skeldrin-Request: cli\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         body;
}

// n chunks of size bytes each, then the last chunk and the end of the trailers.
std::string Chunks(size_t n, size_t size) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += fmt::format("{:x}\r\n{}\r\n", size, std::string(size, 'c'));
  return out + "0\r\n\r\n";
}

// A chunked body is bounded as one with a length is, whatever its framing: past the bound it is
// refused before the handler runs; within it, the request is handled once the body is whole.
TEST(HTTPServer, ChunkedBodiesAreBoundedHoweverFramed) {
  std::atomic<int> reached = 0;
  Served s([&](ResponseWriter& w, Request&) {
    ++reached;
    w.WriteHeader(202);
    w.Write("drained");
  });
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  const std::string kib(1024, 'x');
  std::string trailers = "0\r\n";
  while (trailers.size() < (1 << 20))
    trailers += "X-Trailer: " + kib + "\r\n";
  trailers += "\r\n";
  for (const Case& c : std::vector<Case>{
           {"a chunk of 10^30 bytes", "1000000000000000000000000000000\r\nabc\r\n0\r\n\r\n", 413},
           {"a chunk of 2^64+1 bytes", "10000000000000001\r\nabc\r\n0\r\n\r\n", 413},
           {"a chunk one byte past the bound", "20001\r\n" + std::string(0x20001, 'c'), 413},
           {"3 MiB in 1 KiB chunks", Chunks(3 * 1024, 1024), 413},
           {"a 100 KiB chunk extension",
            "5;" + std::string(100 * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n", 413},
           {"1 MiB of trailers", trailers, 413},
           {"a trailer line past the line bound",
            "0\r\nX-T: " + std::string(9000, 't') + "\r\n\r\n", 413},
           {"a size that is no number", "zz\r\nhello\r\n0\r\n\r\n", 400},
           {"no size", ";ext\r\n0\r\n\r\n", 400},
           {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", 400},
           {"a size line ending in a bare line feed", "5\nhello\r\n0\r\n\r\n", 400},
           {"a trailer that is no field", "0\r\nnot a field\r\n\r\n", 400},
           {"a control in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", 400},
           // Within the bound.
           {"nothing", "0\r\n\r\n", 202},
           {"sizes of any case and leading zeros", "000A\r\n0123456789\r\n00\r\n\r\n", 202},
           {"extensions and trailers",
            "5 ;name=value;q=\"x\"\r\nhello\r\n0;last\r\nX-Check: 1\r\nX-More: 2\r\n\r\n", 202},
           {"the most in 1 KiB chunks", Chunks(127, 1024), 202},
           {"one chunk more", Chunks(128, 1024), 413},
       }) {
    SCOPED_TRACE(c.name);
    reached = 0;
    auto res =
        testutil::ParseRaw(testsupport::process::SendWhileReading(s.Port(), ChunkedPost(c.body)));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(reached, c.status == 202 ? 1 : 0) << "the handler ran";
  }
  // The server still serves.
  EXPECT_EQ(s.Do("GET", "/").status, 202);
}

// A chunked request waits for the end of its body before it is handled, however it is sent.
TEST(HTTPServer, AChunkedRequestIsHandledOnlyOnceItsBodyIsWhole) {
  std::atomic<int> reached = 0;
  Served s([&](ResponseWriter& w, Request&) {
    ++reached;
    w.Write("ok");
  });
  int fd = s.Dial();
  ASSERT_GE(fd, 0);
  const std::string first = ChunkedPost("5\r\nhello\r\n");
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
  // Nothing answers a request whose body has not ended.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);
  EXPECT_EQ(reached, 0);
  const std::string rest = "0\r\nX-T: 1\r\n\r\n";
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto res = testutil::ParseRaw(got);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(reached, 1);
}

// Over generated framings (chunk sizes, hex spelling, extensions, trailers): a body whose bytes as
// sent pass the bound, or that holds a size or trailer line past the line bound, is refused with
// 413 and never reaches the handler; any other is handled once.
TEST(HTTPServer, GeneratedChunkedFramingsKeepTheBound) {
  const uint64_t seed = 9501;
  std::mt19937_64 rng(seed);
  std::atomic<int> reached = 0;
  Served s([&](ResponseWriter& w, Request&) {
    ++reached;
    w.Write("ok");
  });
  const size_t bound = 128 * 1024, lineBound = 8192;
  std::optional<std::string> smallest;
  for (int i = 0; i < 48; ++i) {
    const auto upTo = [&](size_t n) { return static_cast<size_t>(rng() % (n + 1)); };
    const auto hex = [&](size_t v) {
      std::string h = std::string(upTo(2), '0') + fmt::format("{:x}", v);
      if (rng() % 2 != 0) {
        for (char& c : h)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return h;
    };
    const auto ext = [&] {
      switch (rng() % 4) {
        case 0:
          return std::string(";e=") + std::string(upTo(rng() % 8 == 0 ? 12000 : 200), 'e');
        case 1:
          return std::string(" ;a;b=\"q\"");
        default:
          return std::string();
      }
    };
    std::string body;
    bool longLine = false;
    const auto line = [&](const std::string& l) {
      longLine = longLine || l.size() + 2 > lineBound;
      body += l + "\r\n";
    };
    const size_t chunks = upTo(rng() % 4 == 0 ? 200 : 12);
    const size_t most = rng() % 3 == 0 ? 4096 : 40000;
    for (size_t k = 0; k < chunks; ++k) {
      const size_t size = 1 + upTo(most - 1);
      line(hex(size) + ext());
      body += std::string(size, 'd') + "\r\n";
    }
    line(hex(0) + ext());
    for (size_t t = upTo(rng() % 4 == 0 ? 300 : 3); t > 0; --t)
      line(fmt::format("X-T{}: {}", t, std::string(upTo(rng() % 8 == 0 ? 10000 : 600), 'v')));
    body += "\r\n";
    const bool refused = body.size() > bound || longLine;
    reached = 0;
    auto res =
        testutil::ParseRaw(testsupport::process::SendWhileReading(s.Port(), ChunkedPost(body)));
    if (res.status != (refused ? 413 : 200) || reached != (refused ? 0 : 1)) {
      ADD_FAILURE() << "seed " << seed << ", case " << i << ": body of " << body.size()
                    << " bytes answered " << res.status << " with the handler run " << reached
                    << " times";
      if (!smallest || body.size() < smallest->size()) smallest = body;
    }
  }
  if (smallest) {
    ADD_FAILURE() << "seed " << seed << ", smallest failing body (" << smallest->size()
                  << " bytes): "
                  << (smallest->size() <= 400 ? *smallest : smallest->substr(0, 400) + "...");
  }
}

// A request whose header block, from the request line to the blank line, is size bytes long and
// holds fields header fields (Host among them).
std::string RequestOfSize(size_t fields, size_t size) {
  std::string head = "GET /x HTTP/1.1\r\nHost: h\r\n";
  std::vector<std::string> names;
  size_t fixed = head.size() + 2;
  for (size_t i = 1; i < fields; ++i) {
    names.push_back(fmt::format("X-F{:03}", i));
    fixed += names.back().size() + 4;  // ": " and the line end
  }
  EXPECT_GE(size, fixed);
  size_t pad = size - fixed;
  for (size_t i = 0; i < names.size(); ++i) {
    size_t len = pad / names.size() + (i < pad % names.size() ? 1 : 0);
    head += names[i] + ": " + std::string(len, 'v') + "\r\n";
  }
  head += "\r\n";
  EXPECT_EQ(head.size(), size);
  return head;
}

TEST(HTTPServer, HeaderBlocksHaveACountAndSizeLimit) {
  std::atomic<int> reached = 0;
  Served s([&](ResponseWriter& w, Request&) {
    ++reached;
    w.Write("ok");
  });
  struct Case {
    size_t fields, size;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {100, 2048, 200},
           {101, 2048, 431},
           {10, 64 * 1024, 200},
           {10, 64 * 1024 + 1, 431},
       }) {
    SCOPED_TRACE(fmt::format("{} fields in {} bytes", c.fields, c.size));
    reached = 0;
    auto res = testutil::ParseRaw(s.Raw(RequestOfSize(c.fields, c.size)));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(reached, c.status == 200 ? 1 : 0);
  }
}

TEST(HTTPServer, AFloodOfTinyHeadersIsRefusedUnread) {
  std::atomic<int> reached = 0;
  Served s([&](ResponseWriter& w, Request&) {
    ++reached;
    w.Write("ok");
  });
  std::string flood = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 400000; ++i)
    flood += "a:b\r\n";
  flood += "\r\n";
  auto res = testutil::ParseRaw(s.Raw(flood));
  EXPECT_EQ(res.status, 431);
  EXPECT_EQ(reached, 0);
  // The server goes on serving.
  EXPECT_EQ(s.Do("GET", "/").body, "ok");
}

// A request the server cannot read as every party would must not leave the rest of the bytes to
// be taken for further requests: it is answered once with Connection: close, and nothing after
// it on the connection is read, a pipelined second request included. So is every 400, the
// handler's own among them.
TEST(HTTPServer, UnreadableLinesAreAnsweredOnceAndCloseTheConnection) {
  std::vector<std::string> reached;
  std::mutex mu;
  HTTPServer::Options opts;
  opts.idleTimeout = 1min;  // a connection left open outlasts the client's wait
  Served s(
      [&](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          reached.push_back(r.rawPath);
        }
        if (r.rawPath == "/refuse") return Error(w, "refused", 400);
        w.Write("ok");
      },
      "127.0.0.1:0", opts);
  // A request hidden in the header block or the body, served if either is read as further
  // requests.
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: h\r\n";
  const std::string hiddenBody = hidden + "\r\n";
  const std::string hiddenLength = fmt::format("Content-Length: {}", hiddenBody.size());
  const std::string post = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::string second = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name, bytes;
    int status;
    std::vector<std::string> reached = {};
    std::string next = "";  // sent after bytes instead of second
  };
  for (const Case& c : std::vector<Case>{
           // The request line.
           {"HTTP/2.0", "GET /x HTTP/2.0\r\n" + hidden + "\r\n", 400},
           {"HTTP/1.2", "GET /x HTTP/1.2\r\n" + hidden + "\r\n", 400},
           {"no version", "GET /x\r\n" + hidden + "\r\n", 400},
           {"unknown method", "BREW /x HTTP/1.1\r\n" + hidden + "\r\n", 400},
           {"lower-case method", "get /x HTTP/1.1\r\n" + hidden + "\r\n", 400},
           {"two queries", "GET /x?a?b HTTP/1.1\r\n" + hidden + "\r\n", 400},
           {"request line too long",
            "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n" + hidden + "\r\n", 414},
           // What the target may hold.
           {"NUL in the target", "GET /x\0y HTTP/1.1\r\n"s + hidden + "\r\n", 400},
           {"tab in the target", "GET /a\tb HTTP/1.1\r\nHost: h\r\n\r\n", 400},
           {"tab ending the target", "GET /x\t HTTP/1.1\r\nHost: h\r\n\r\n", 400},
           {"carriage return in the target", "GET /a\rb HTTP/1.1\r\nHost: h\r\n\r\n", 400},
           {"escape in the target", "GET /a\x1b[2Jb HTTP/1.1\r\nHost: h\r\n\r\n", 400},
           {"DEL in the target", "GET /a\x7f HTTP/1.1\r\nHost: h\r\n\r\n", 400},
           {"blank in the target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
           // Where a line ends.
           {"bare line feed after the request line", "GET /x HTTP/1.1\n" + hidden + "\r\n", 400},
           {"bare carriage return after the request line", "GET /x HTTP/1.1\r" + hidden + "\r\n",
            400},
           {"Host ending in a bare line feed", "GET /x HTTP/1.1\r\nHost: h\n\r\n", 400},
           {"Content-Length ending in a bare line feed",
            post + hiddenLength + "\n\r\n" + hiddenBody, 400},
           {"blank line of a bare line feed", "GET /x HTTP/1.1\r\nHost: h\r\n\nX-A: a\r\n\r\n",
            400},
           {"bare line feed everywhere",
            "GET /x HTTP/1.1\nHost: h\n\n",
            400,
            {},
            "GET /second HTTP/1.1\nHost: h\n\n"},
           {"bare carriage return after a field", "GET /x HTTP/1.1\r\nHost: h\rX-A: a\r\n\r\n",
            400},
           {"header line too long",
            "GET /x HTTP/1.1\r\nX-A: " + std::string(8200, 'a') + "\r\n" + hidden + "\r\n", 400},
           // Lines that are not one field each.
           {"folded Host", "GET /x HTTP/1.1\r\nHost: h\r\n evil.example\r\n\r\n", 400},
           {"folded with a tab", "GET /x HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\tb\r\n\r\n", 400},
           {"folded first field", "GET /x HTTP/1.1\r\n Host: h\r\n\r\n", 400},
           {"blank before the colon", "GET /x HTTP/1.1\r\nHost : h\r\n\r\n", 400},
           {"line without a colon", "GET /x HTTP/1.1\r\nHost: h\r\nevil\r\n\r\n", 400},
           {"empty name", "GET /x HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n", 400},
           {"NUL in a value", "GET /x HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n"s, 400},
           {"NUL in Host", "GET /x HTTP/1.1\r\nHost: h\0\r\n\r\n"s, 400},
           {"carriage return in a value", "GET /x HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n", 400},
           // The body's length.
           {"Content-Length and chunked",
            post + hiddenLength + "\r\nTransfer-Encoding: chunked\r\n\r\n" + hiddenBody, 400},
           {"chunked and Content-Length",
            post + "Transfer-Encoding: chunked\r\n" + hiddenLength + "\r\n\r\n" + hiddenBody, 400},
           {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + hiddenBody, 400},
           {"gzip and chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
           {"chunked twice",
            post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            400},
           {"chunked escaped", post + "Transfer-Encoding: chunke%64\r\n\r\n0\r\n\r\n", 400},
           {"empty Transfer-Encoding",
            post + "Transfer-Encoding:\r\n" + hiddenLength + "\r\n\r\n" + hiddenBody, 400},
           {"two lengths that differ", post + "Content-Length: 1\r\ncontent-length: 2\r\n\r\nbb",
            400},
           {"lengths as a list", post + "Content-Length: 2, 2\r\n\r\nbb", 400},
           // Refused by the handler.
           {"the handler's 400", "GET /refuse HTTP/1.1\r\nHost: h\r\n\r\n", 400, {"/refuse"}},
           {"the handler's 400 after a body",
            "POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nbb",
            400,
            {"/refuse"}},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      reached.clear();
    }
    auto got = testutil::SendUntilClosed(s, c.bytes + (c.next.empty() ? second : c.next));
    EXPECT_TRUE(got.closed);
    auto res = testutil::ParseRaw(got.bytes);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Connection"), "close");
    EXPECT_EQ(got.Answers(), 1u) << got.bytes;
    std::lock_guard lock(mu);
    EXPECT_EQ(reached, c.reached);
  }
}

// A body belongs to its request whatever the method, and is never read as the next request.
TEST(HTTPServer, BodiesOfEveryMethodAreSkipped) {
  std::vector<std::string> reached;
  std::mutex mu;
  Served s([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    reached.push_back(r.method + " " + r.rawPath);
    w.Write("ok");
  });
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n";
  for (std::string method : {"GET", "HEAD", "OPTIONS", "TRACE", "DELETE", "POST", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    {
      std::lock_guard lock(mu);
      reached.clear();
    }
    auto got = testutil::SendUntilClosed(
        s, fmt::format("{} /x HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n{}", method,
                       hidden.size(), hidden) +
               "GET /second HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.Answers(), 2u) << got.bytes;
    std::lock_guard lock(mu);
    EXPECT_EQ(reached, (std::vector<std::string>{method + " /x", "GET /second"}));
  }
}

// Fields reach the handler as they were sent: an empty value too, and no escape decoded.
TEST(HTTPServer, FieldsReachTheHandlerAsSent) {
  Served s([](ResponseWriter& w, Request& r) {
    nlohmann::json out;
    for (const auto& [name, value] : r.header.Fields())
      out.push_back({name, value});
    w.Write(out.dump());
  });
  auto res = testutil::ParseRaw(
      s.Raw("GET /x HTTP/1.1\r\nHost: h\r\nX-Empty:\r\nX-Tab:\tv w\t\r\nX-Escaped: a%41\r\n"
            "Host:\r\nConnection: close\r\n\r\n"));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.JSON(), nlohmann::json::parse(R"([["Connection","close"],["Host","h"],["Host",""],)"
                                              R"(["X-Empty",""],["X-Escaped","a%41"],)"
                                              R"(["X-Tab","v w"]])"));
}

TEST(Middleware, FailureAfterTheBodyBeganLeavesTheResponse) {
  CapturedLog logs;
  Handler h =
      logRequests(logs.Logger(), recoverPanics(logs.Logger(), [](ResponseWriter& w, Request&) {
                    w.Write("partial");
                    throw std::logic_error("late failure");
                  }));
  Served s(h);
  auto res = s.Do("GET", "/x");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "partial");
  auto panics = logs.WithMsg("panic in HTTP handler");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["panic"], "late failure");
  auto requests = logs.WaitWithMsg("http request", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], 200);
}

// The redactor runs over what the client sent (the method and the path), and a secret there is
// cleaned; the record's other fields are the daemon's own and pass it by.
TEST(Middleware, AccessLogCleansOnlyWhatTheClientSent) {
  const std::string secret = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
  auto redactor = std::make_shared<redact::Redactor>();
  std::mutex mu;
  std::vector<std::string> cleaned;
  CapturedLog logs;
  Served s(logRequests(logs.Logger(base::Level::Info,
                                   [&, hook = redact::Hook(redactor)](
                                       std::span<const std::string> groups, base::Attr a) {
                                     {
                                       std::lock_guard lock(mu);
                                       cleaned.push_back(a.key);
                                     }
                                     return hook(groups, std::move(a));
                                   }),
                       [](ResponseWriter& w, Request&) { w.Write("ok"); }));
  EXPECT_EQ(s.Do("GET", "/runs/" + secret).status, 200);
  auto requests = logs.WaitWithMsg("http request", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/runs/[REDACTED]");
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["status"], 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(cleaned, (std::vector<std::string>{"method", "path"}));
}

TEST(Middleware, RecorderKeepsTheFirstStatus) {
  CapturedLog logs;
  Served s(logRequests(logs.Logger(), [](ResponseWriter& w, Request&) {
    w.WriteHeader(202);
    w.WriteHeader(500);
  }));
  EXPECT_EQ(s.Do("POST", "/x").status, 202);
  auto requests = logs.WaitWithMsg("http request", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], 202);
}

TEST(Middleware, AbortDropsTheConnectionUnlogged) {
  CapturedLog logs;
  Served s(
      logRequests(logs.Logger(), recoverPanics(logs.Logger(), [](ResponseWriter& w, Request& r) {
                    if (r.path == "/abort") throw AbortHandler{};
                    w.Write("ok");
                  })));
  httplib::Client cli("127.0.0.1", s.Port());
  EXPECT_FALSE(cli.Get("/abort"));
  EXPECT_TRUE(logs.Records().empty());
  // The server goes on serving.
  auto res = cli.Get("/next");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(logs.WaitWithMsg("http request", 1).size(), 1u);
  EXPECT_EQ(logs.Records().size(), 1u) << "none for the dropped one, which came first";
}

}  // namespace
}  // namespace skeldrin::server
