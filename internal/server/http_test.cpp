#include "internal/server/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/server/guards.h"
#include "internal/server/respond.h"
#include "internal/server/testing.h"

namespace skeldrin::server {
namespace {

using testutil::CapturedLog;
using testutil::Served;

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
           {"8825", "listen tcp 8825: address 8825: missing port in address"},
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
    w.Write(cv.wait_for(lock, std::chrono::seconds(15), [&] { return inside >= n; }) ? "together"
                                                                                     : "alone");
  });
  std::vector<std::string> got(n);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        httplib::Client c(s.Host(), s.Port());
        c.set_keep_alive(true);
        c.set_read_timeout(30, 0);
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
  auto requests = logs.WithMsg("http request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], 200);
}

TEST(Middleware, RecorderKeepsTheFirstStatus) {
  CapturedLog logs;
  Served s(logRequests(logs.Logger(), [](ResponseWriter& w, Request&) {
    w.WriteHeader(202);
    w.WriteHeader(500);
  }));
  EXPECT_EQ(s.Do("POST", "/x").status, 202);
  auto requests = logs.WithMsg("http request");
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
  EXPECT_EQ(logs.WithMsg("http request").size(), 1u);
}

}  // namespace
}  // namespace skeldrin::server
