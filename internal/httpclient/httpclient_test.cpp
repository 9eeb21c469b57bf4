/*
 * Checks the client from the outside, over real loopback sockets. One peer is a full HTTP server
 * whose answers a handler shapes and can hold back at a gate; the other writes raw bytes, for
 * answers that never end or break a size bound. Connection reuse is judged by the client-side port
 * the server saw: requests with the same port came over the same connection. Tests that need a
 * certain moment wait for an event with a generous limit, so a slow machine delays them rather
 * than failing them.
 */
#include "internal/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>
#include <stop_token>
#include <thread>

#include "tests/support/process/process.h"

namespace skeldrin::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const base::Context kBackground = base::Context::Background();

// An HTTP server on a loopback address. Every request goes to the handler the test sets; the
// server notes each request's remote port, and handlers may wait on its gate, which opens at the
// latest when the server ends.
class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Binding comes before the thread starts, so the port is known when the constructor returns, and
  // the loop at the end waits until the server reports that it runs. A failed bind throws while no
  // thread exists yet; unwinding past a joinable std::thread would end the process.
  explicit TestServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    // Pre-routing sees a request before any route is looked up, and returning Handled skips the
    // lookup, so one handler serves every path and no route is registered.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        // Recorded per request, not per connection: three requests over one connection add the
        // same port three times.
        ports_.push_back(req.remote_port);
        // The handler is copied under the lock but runs outside it. One that calls WaitGate locks
        // mu_ itself and would deadlock, and parallel requests could not be in their handlers
        // together.
        h = handler_;
      }
      cv_.notify_all();
      if (h) h(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    // The gate must open first: a handler still waiting there would keep the server from
    // finishing, and the join below would never return.
    OpenGate();
    server_.stop();
    thread_.join();
  }

  void Handle(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // A given host replaces only the name in the URL, not the port, so the same server can be
  // reached as "localhost" too.
  std::string URL(std::string_view host = "") const {
    return fmt::format("http://{}:{}", host.empty() ? host_ : host, port_);
  }
  int Port() const { return port_; }
  // The remote port of each request so far, in order of arrival.
  std::vector<int> RemotePorts() const {
    std::lock_guard lock(mu_);
    return ports_;
  }
  // Counts every request since the server started, so one that came before this call satisfies it
  // at once. False means 60 seconds passed with fewer than n.
  bool WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return ports_.size() >= n; });
  }

  // Blocks a handler until the gate opens.
  void WaitGate() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void OpenGate() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that a waiter which has just found the gate closed cannot miss the
      // notification. Nothing closes the gate again, so later waiters pass straight through.
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards handler_, ports_ and open_, which the test and the server's threads share; mutable
  // because the const RemotePorts locks it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<int> ports_;
  bool open_ = false;
};

void AnswerOK(const httplib::Request&, httplib::Response& res) {
  res.set_content("ok", "text/plain");
}

Request Get(std::string url) {
  Request req;
  req.url = std::move(url);
  return req;
}

TEST(ParseURL, SchemesAndMalformedURLs) {
  struct Case {
    std::string url;
    Schemes schemes;
    bool ok;
  };
  // The foo URL appears twice to show that only the Schemes argument decides about it. The
  // unclosed bracket fails even with Any, and an address without a scheme is not absolute.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8825/api/status", Schemes::Known, true},
      {"https://api.github.com/repos/o/r", Schemes::Known, true},
      {"foo://host/x", Schemes::Known, false},
      {"foo://host/x", Schemes::Any, true},
      {"http://[::1/api/status", Schemes::Any, false},
      {"127.0.0.1:8825/api", Schemes::Known, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ok = ParseURL(c.url, c.schemes);
    EXPECT_EQ(ok.has_value(), c.ok);
    if (!c.ok && !ok) {
      EXPECT_THAT(ok.error().Text(), StartsWith("parse \"" + c.url + "\": "));
    }
  }
}

TEST(Headers, AreThoseOfTheFinalResponseInAnyLetterCase) {
  TestServer s;
  s.Handle([](const httplib::Request& req, httplib::Response& res) {
    // The redirect carries X-Rate as well, so a client that kept the first value seen over the
    // whole exchange would report "from the redirect" instead of 7.
    if (req.path == "/hop") {
      res.set_header("X-Hop", "1");
      res.set_header("X-Rate", "from the redirect");
      res.set_redirect("/final");
      return;
    }
    res.set_header("X-Rate", "7");
    res.headers.emplace("X-Multi", "first");
    res.headers.emplace("x-multi", "second");
    res.set_header("X-Padded", "  v  ");
    res.set_header("X-Blank", " ");
    res.set_content("done", "text/plain");
  });
  Client c({.maxRedirects = 1});
  Request req = Get(s.URL() + "/hop");
  // The letter case differs on purpose from what the server sends and from the lookups below, so
  // that matching is tested both when headers are kept and when they are read.
  req.readHeaders = {"x-rate", "X-MULTI",  "x-padded",      "x-blank",
                     "X-Hop",  "X-Absent", "Content-Length"};
  auto r = c.Do(kBackground, req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 OK");
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("X-Rate"), "7");
  EXPECT_EQ(r->Header("x-multi"), "first");
  EXPECT_EQ(r->Header("X-Padded"), "v");
  // A header that is present but blank gives an empty string; nullopt is kept for one that is
  // absent.
  EXPECT_EQ(r->Header("X-Blank"), "");
  EXPECT_EQ(r->Header("content-length"), "4");
  EXPECT_EQ(r->Header("X-Hop"), std::nullopt) << "a header of the redirect only";
  EXPECT_EQ(r->Header("X-Absent"), std::nullopt);
  EXPECT_EQ(r->Header("Content-Type"), std::nullopt) << "not asked for";
}

TEST(Redirects, AreAnswersUnlessTheClientFollowsThem) {
  TestServer s;
  s.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/hop") {
      res.set_redirect("/final", 302);
    } else {
      res.set_content("final", "text/plain");
    }
  });
  auto r = Client().Do(kBackground, Get(s.URL() + "/hop"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  // One recorded port means one request: /final was never asked for.
  EXPECT_EQ(s.RemotePorts().size(), 1u);

  r = Client({.maxRedirects = 1}).Do(kBackground, Get(s.URL() + "/hop"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final");
}

TEST(Body, SinkEndsTheTransferOrFailsIt) {
  TestServer s;
  s.Handle([](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'x'), "text/plain");
  });
  Client c;

  Request enough = Get(s.URL());
  enough.sink = [](Response& res, std::string_view data) -> base::Result<Read> {
    // Takes at most ten bytes of a piece. If the sink were called again after Enough, body would
    // grow to 20 bytes and the comparison below would fail.
    res.body.append(data.substr(0, 10));
    return Read::Enough;
  };
  auto r = c.Do(kBackground, enough);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, std::string(10, 'x'));
  EXPECT_FALSE(r->bodyErr) << "enough is not a failure";

  const base::Error full("disk full");
  Request failing = Get(s.URL());
  failing.sink = [&](Response&, std::string_view) -> base::Result<Read> {
    return base::Fail(full);
  };
  // The head had arrived when the sink failed, so Do still succeeds, with the status filled in,
  // and the sink's own error is found in bodyErr.
  r = c.Do(kBackground, failing);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(base::Is(r->bodyErr, full)) << r->bodyErr;

  // Both earlier transfers of this client were cut off in the middle of a body, and that must not
  // spoil a later request.
  ASSERT_TRUE(c.Do(kBackground, Get(s.URL()))) << "the handle serves on";
}

// A peer on 127.0.0.1 that answers each connection with head, then sends then over and over
// until the client goes away (or 120 s pass: a client that never gives up fails its test).
class EndlessPeer {
 public:
  // The address leaves the port at zero, so the kernel picks a free one and getsockname reads it
  // back. The socket already listens before the thread starts, so a client may connect as soon as
  // the constructor returns; it waits in the backlog until accepted.
  EndlessPeer(std::string head, std::string then) : head_(std::move(head)), then_(std::move(then)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen failed");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The shutdown wakes a thread blocked in accept, which would not notice the stop request by
  // itself. The descriptor is closed only after the join, so the thread can never use a number
  // that has since been given to another file.
  ~EndlessPeer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  // Serves one connection at a time. A failed accept ends the thread, which is how the
  // destructor's shutdown gets it out of the loop.
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);  // the request's head, unread
      const auto until = std::chrono::steady_clock::now() + 120s;
      // MSG_NOSIGNAL turns a client that hung up into a failed send, which ends the loop below;
      // otherwise SIGPIPE would kill the test process.
      bool open = ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL) >= 0;
      // With an empty then_ the loop is skipped and the connection closes right after the head.
      while (open && !then_.empty() && !stop.stop_requested() &&
             std::chrono::steady_clock::now() < until) {
        open = ::send(c, then_.data(), then_.size(), MSG_NOSIGNAL) >= 0;
      }
      ::close(c);
    }
  }

  std::string head_;
  std::string then_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A head longer than the client's bound is refused where it passes it, whether its lines come
// to an end or not, and a chunked body's trailers count: nothing grows past the bound.
TEST(Headers, AHeadPastTheBoundIsRefused) {
  // Small enough for short inputs to pass, and far enough apart to tell which bound was hit: a
  // 2010-byte line breaks the first but not the second, while 100-byte lines break only the
  // second, 40 of them staying under 4096 and the 41st passing it.
  const Options bounds{.maxHeaderLine = 1024, .maxHead = 4096};
  // Stops after the zero-length last chunk, without the blank line that would end the message, so
  // whatever is appended is read as trailers.
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  const std::string line = "X-Line: " + std::string(90, 'v') + "\r\n";  // 100 bytes
  const std::string tooLong = "a header line of the answer is longer than 1024 bytes";
  const std::string tooMany = "the answer's header lines are longer than 4096 bytes";
  struct Case {
    std::string name;
    std::string head;
    std::string then;  // sent over and over
    std::string want;  // the refusal; empty: any failure that is not the deadline's
    bool inBody;       // the head was whole: the refusal is the body's
  };
  std::string many = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  for (int i = 0; i < 50; ++i)
    many += line;
  std::string trailers = chunked;
  for (int i = 0; i < 50; ++i)
    trailers += line;
  const std::vector<Case> cases = {
      {"a long line", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(2000, 'a') + "\r\n\r\nok", "",
       tooLong, false},
      {"many lines", many + "\r\nok", "", tooMany, false},
      {"many trailers", trailers + "\r\n", "", tooMany, true},
      {"a long trailer", chunked + "X-Long: " + std::string(2000, 'a') + "\r\n\r\n", "", tooLong,
       true},
      {"an endless line", "HTTP/1.1 200 OK\r\nX-Endless: ", std::string(4096, 'a'), "", false},
      {"endless lines", "HTTP/1.1 200 OK\r\n", line, tooMany, false},
      {"endless trailers", chunked, line, tooMany, true},
  };
  // One client serves all the cases, so each also shows that the refusal before it left the client
  // usable.
  Client c(bounds);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EndlessPeer peer(k.head, k.then);
    Request req = Get(peer.URL());
    // Shorter than the peer's 120 seconds: a client that enforced no bound would fail here with a
    // timeout, which none of the cases accepts.
    req.timeout = 60s;
    auto r = c.Do(kBackground, req);
    base::Error err;
    // Trailers come after the head and the body, so by then Do has an answer to return and the
    // refusal can only be in bodyErr.
    if (k.inBody) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200);
      err = r->bodyErr;
    } else {
      ASSERT_FALSE(r);
      err = r.error();
    }
    ASSERT_TRUE(err);
    if (k.want.empty()) {
      EXPECT_THAT(err.Text(), ::testing::Not(HasSubstr("timed out"))) << err;
    } else {
      EXPECT_EQ(err.Text(), k.want);
    }
  }
  // Within the bounds, the same answers are read.
  EndlessPeer fine("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + line + "\r\nok", "");
  // Bytes counted for the seven refused answers must not carry over: this head is only 138 bytes
  // and has to pass.
  auto r = c.Do(kBackground, Get(fine.URL()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "ok");
  EXPECT_FALSE(r->bodyErr) << r->bodyErr;
}

TEST(Cancel, AnEndedContextAbortsTheTransferPromptly) {
  struct Case {
    std::string name;
    std::string path;  // /head holds the answer back, /body holds the rest of the body
    bool deadline;     // else the context is canceled
  };
  const std::vector<Case> cases = {
      {"canceled before the answer", "/head", false},
      {"deadline before the answer", "/head", true},
      {"canceled during the body", "/body", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer s;
    s.Handle([&s](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/head") {
        s.WaitGate();
        res.set_content("late", "text/plain");
        return;
      }
      // The provider is called again with the number of bytes written so far: at 0 it sends
      // "part", and at 4 it waits at the gate, leaving the client in the middle of a body.
      res.set_chunked_content_provider("text/plain", [&s](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("part", 4);
        s.WaitGate();
        sink.done();
        return true;
      });
    });
    auto [ctx, cancel] = c.deadline ? base::Context::WithTimeout(kBackground, 200ms)
                                    : base::Context::WithCancel(kBackground);
    std::promise<void> partArrived;
    Request req = Get(s.URL() + c.path);
    req.sink = [&](Response& res, std::string_view data) -> base::Result<Read> {
      // A promise can be set only once. The body is empty just for the first piece, so later
      // pieces don't set it again.
      if (res.body.empty()) partArrived.set_value();
      res.body.append(data);
      return Read::More;
    };
    Client client;
    auto call = std::async(std::launch::async, [&, ctx = ctx] { return client.Do(ctx, req); });
    // Cancels only when the transfer is known to have reached the intended stage: the first piece
    // has come to the sink, or the server has the request. An earlier cancel would test a context
    // that ended before anything was sent.
    if (!c.deadline) {
      if (c.path == "/body") {
        ASSERT_EQ(partArrived.get_future().wait_for(60s), std::future_status::ready);
      } else {
        ASSERT_TRUE(s.WaitForRequests(1));
      }
      cancel();
    }
    // The server holds on until the test ends: only the abort can end the call in time.
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
    auto r = call.get();
    const base::Error want = c.deadline ? base::ErrDeadlineExceeded : base::ErrCanceled;
    // Where the abort shows depends on the head: without one Do itself fails, while after one the
    // answer is returned with the part that came and the reason in bodyErr.
    if (c.path == "/head") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), want)) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "part");
      EXPECT_TRUE(base::Is(r->bodyErr, want)) << r->bodyErr;
    }
    cancel();
  }
}

TEST(Cancel, AnAlreadyEndedContextSendsNothing) {
  TestServer s;
  // The server would answer if asked, so a client that ignored the ended context would succeed and
  // fail the test.
  s.Handle(AnswerOK);
  auto [ctx, cancel] = base::Context::WithCancel(kBackground);
  cancel();
  auto r = Client().Do(ctx, Get(s.URL()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_TRUE(s.RemotePorts().empty());
}

TEST(Connections, OneClientReusesItsConnection) {
  TestServer s;
  s.Handle(AnswerOK);
  Client c;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(c.Do(kBackground, Get(s.URL())));
  ASSERT_TRUE(Client().Do(kBackground, Get(s.URL())));

  auto ports = s.RemotePorts();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
  // The comparison is sound because c is still alive and may hold its connection open, so the
  // kernel would not give the same port to another connection to this server.
  EXPECT_NE(ports[3], ports[0]) << "another client has connections of its own";
}

// Closing the idle connections closes them at once, and the client goes on with new ones.
TEST(Connections, CloseIdleEndsTheKeptConnections) {
  TestServer s;
  s.Handle(AnswerOK);
  Client c;
  ASSERT_TRUE(c.Do(kBackground, Get(s.URL())));
  // Makes sure a connection was kept at all; otherwise the empty list after CloseIdle would prove
  // nothing.
  ASSERT_FALSE(testsupport::process::ConnectionsTo(s.Port()).empty());
  c.CloseIdle();
  EXPECT_TRUE(testsupport::process::ConnectionsTo(s.Port()).empty());
  ASSERT_TRUE(c.Do(kBackground, Get(s.URL())));
  auto ports = s.RemotePorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[1], ports[0]);
}

TEST(Connections, ParallelRequestsRunAtOnceAndKeepTheirConnections) {
  // As many as the client keeps idle, so that no connection of the first round has to be dropped
  // before the second.
  constexpr size_t n = kMaxIdleHandles;
  TestServer s;
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  // Each request is answered once a whole round has arrived: only requests in flight together
  // get through.
  s.Handle([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // Computed before arrived is raised. With n = 4, arrivals 0 to 3 get round 1 and wait for 4
    // requests, and 4 to 7 get round 2 and wait for 8. After the increment, the fourth request
    // would count as round 2 and wait for requests that come only once it is answered.
    const size_t round = arrived / n + 1;
    ++arrived;
    cv.notify_all();
    // Waiting releases the lock, which lets the other requests in to be counted. A client that
    // sent them one by one would get a 503 after 60 seconds.
    if (!cv.wait_for(lock, 60s, [&] { return arrived >= round * n; })) {
      res.status = 503;
      return;
    }
    res.set_content("ok", "text/plain");
  });
  Client c;
  auto round = [&] {
    std::vector<std::future<base::Result<Response>>> calls;
    for (size_t i = 0; i < n; ++i) {
      calls.push_back(
          std::async(std::launch::async, [&] { return c.Do(kBackground, Get(s.URL())); }));
    }
    // Collecting every result ends the round only after each Do has returned, so the handles are
    // back in the pool before the next round starts. A failed ASSERT leaves just this lambda, not
    // the test.
    for (auto& f : calls) {
      auto r = f.get();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, 200);
    }
  };
  round();
  round();

  auto ports = s.RemotePorts();
  ASSERT_EQ(ports.size(), 2 * n);
  // The rounds don't overlap, so the first n ports belong to the first. Sets are compared because
  // the order of arrival within a round is not fixed.
  std::set<int> first(ports.begin(), ports.begin() + n);
  std::set<int> second(ports.begin() + n, ports.end());
  EXPECT_EQ(first.size(), n) << "one connection for each request in flight";
  EXPECT_EQ(second, first) << "the second round reuses the first round's connections";
}

TEST(Connections, AreCloseOnExec) {
  TestServer s;
  s.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/hop") {
      res.set_redirect("/final");
    } else {
      AnswerOK(req, res);
    }
  });
  Client c({.maxRedirects = 1});
  ASSERT_TRUE(c.Do(kBackground, Get(s.URL() + "/hop")));
  // The client keeps its connection open for the next request.
  auto conns = testsupport::process::ConnectionsTo(s.Port());
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(conns.empty());
  for (const auto& [fd, cloexec] : conns)
    EXPECT_TRUE(cloexec) << "fd " << fd;
}

// Sets environment variables for a scope and restores them after.
class ScopedEnv {
 public:
  // An absent value unsets the variable, which differs from setting it to an empty string. List
  // each name once: a second entry would save the value the first one had set, and restore that
  // last.
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before Set runs, because changing the environment may invalidate
      // the pointer getenv returned.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_)
      Set(name, value);
  }

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Proxies, LoopbackRequestsNeverGoThroughTheEnvironmentsProxy) {
  // Nothing listens where the proxy is said to be: whatever goes there is refused.
  const std::string proxyPort = std::to_string(testsupport::process::UnusedPort());

  // The user's own exceptions do not bring the proxy back for this machine.
  ScopedEnv env({{"http_proxy", "http://127.0.0.1:" + proxyPort},
                 {"all_proxy", std::nullopt},
                 {"ALL_PROXY", std::nullopt},
                 {"no_proxy", "build.example"},
                 {"NO_PROXY", std::nullopt}});
  // Declared after env, so the servers' threads start once the variables are set and are gone
  // before they are restored; changing the environment while another thread reads it is a data
  // race.
  TestServer first("127.0.0.1");
  TestServer second("127.0.0.2");
  first.Handle(AnswerOK);
  second.Handle(AnswerOK);
  const std::vector<std::pair<std::string, TestServer*>> hosts = {
      {"127.0.0.1", &first}, {"localhost", &first}, {"127.0.0.2", &second}};
  for (const auto& [host, server] : hosts) {
    SCOPED_TRACE(host);
    auto r = Client().Do(kBackground, Get(server->URL(host)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "ok");

    // Without the rule the same request goes to the proxy.
    r = Client({.proxies = Proxies::FromEnvironment}).Do(kBackground, Get(server->URL(host)));
    // Proves that the proxy setting is in force: the failure names the proxy's port, so the
    // success above came from going direct and not from ignored variables.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("port " + proxyPort));
  }
}

TEST(Headers, ALineBreakInAValueIsNeverSent) {
  TestServer s;
  s.Handle(AnswerOK);
  Request req = Get(s.URL());
  // Written out as it stands, this value would end its line early and add X-Evil as a header of
  // its own.
  req.headers = {{"Authorization", "Bearer tok\r\nX-Evil: 1"}};
  auto r = Client().Do(kBackground, req);
  ASSERT_FALSE(r);
  // The message names the header but leaves out the value, which in a case like this is a
  // credential.
  EXPECT_EQ(r.error().Text(), "invalid header field value for \"Authorization\"");
  EXPECT_TRUE(s.RemotePorts().empty());
}

}  // namespace
}  // namespace skeldrin::httpclient
