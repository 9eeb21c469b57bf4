#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cmd/skeldrin/commands.h"
#include "cmd/skeldrin/output.h"
#include "cmd/skeldrin/testutil.h"
#include "internal/fleet/status_json.h"
#include "tests/support/json/nesting.h"
#include "tests/support/process/process.h"

namespace skeldrin::cmd {
namespace {

using namespace std::chrono_literals;
using testing::FakeDaemon;
using ::testing::HasSubstr;
using testing::RunMain;
using ::testing::StartsWith;
using testing::TempHome;

const base::Time kNow = base::Time::FromUnixNano(1714564800LL * 1000000000LL);  // 2024-05-01

fleet::Status statusWith(fleet::Mode mode, int64_t busy) {
  fleet::Status st;
  st.Host = "build-mac";
  st.Version = "0.3.0";
  st.StartedAt = kNow.Add(-1h);
  st.Now = kNow;
  st.Mode = mode;
  st.Summary.Slots = 4;
  st.Summary.Busy = busy;
  return st;
}

std::string modeAnswer(std::string_view mode) {
  return fmt::format("{{\"ok\":true,\"mode\":\"{}\"}}\n", mode);
}

// A drain's answer as a peer writes it: the fleet is draining.
testing::HostilePeer::Answer drainingAnswer() {
  const std::string body = modeAnswer("draining");
  return {.head = "HTTP/1.1 202 Accepted\r\nContent-Length: " + std::to_string(body.size()),
          .body = body,
          .then = testing::HostilePeer::Then::Close};
}

// Restores the real pause after a test that shortened it.
struct FastPolling {
  base::Duration old = drainPollInterval;
  explicit FastPolling(base::Duration d) { drainPollInterval = d; }
  ~FastPolling() { drainPollInterval = old; }
};

TEST(Status, PrintsTheDaemonsStatus) {
  TempHome home;
  FakeDaemon d;
  d.Answer(200, fleet::EncodeStatus(statusWith(fleet::Mode::Active, 1)));
  // A trailing slash, or several, make the same request; host:port alone means http.
  const std::string bare = d.URL().substr(std::string_view("http://").size());
  ASSERT_EQ("http://" + bare, d.URL());
  for (std::string url : {d.URL(), d.URL() + "/", d.URL() + "//", bare}) {
    SCOPED_TRACE(url);
    auto o = RunMain({"status", "--url", url});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, StartsWith("skeldrin 0.3.0 on build-mac (up "));
    EXPECT_EQ(o.err, "");
  }
  auto seen = d.Requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/status");
    EXPECT_EQ(r.origin, "");  // reading needs no origin marker
  }
}

// Without --url the commands ask the daemon where the config says it listens.
TEST(StatusDrainResume, WithoutAURLAskTheConfiguredAddress) {
  TempHome home;
  FakeDaemon d;
  const std::string port = d.URL().substr(d.URL().rfind(':') + 1);
  d.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      res.set_content(fleet::EncodeStatus(statusWith(fleet::Mode::Active, 0)), "application/json");
    } else {
      res.status = 202;
      res.set_content(modeAnswer("draining"), "application/json");
    }
  });
  // The config's keys: every address this computer answers on is reached over loopback.
  const std::vector<std::string> listens = {
      R"("listen": "127.0.0.1:)" + port + "\"",
      R"("listen": "0.0.0.0:)" + port + "\"",
      R"("listen": ":)" + port + "\"",
      R"("listen": "0.0.0.0:)" + port + R"(", "lanDashboard": false)",
  };
  for (const auto& listen : listens) {
    SCOPED_TRACE(listen);
    testing::writeFile(home.ConfigPath(),
                       "{" + listen + R"(, "pools": [{"targets": ["acme/web"], "size": 1}]})");
    for (const Args& args : std::vector<Args>{{"status"}, {"drain"}, {"resume"}}) {
      auto o = RunMain(args);
      EXPECT_EQ(o.code, 0) << args[0] << ": " << o.err;
    }
  }
  EXPECT_EQ(d.Requests().size(), 12u);

  // --url still wins over the config.
  testing::writeFile(home.ConfigPath(),
                     R"({"listen": "127.0.0.1:)" + std::to_string(testing::UnusedPort()) + R"("})");
  auto o = RunMain({"status", "--url", d.URL()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(d.Requests().size(), 13u);
}

TEST(Status, WithoutADaemonAsksWhetherServeRuns) {
  TempHome home;
  std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  auto o = RunMain({"status", "--url", url + "/"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err,
              StartsWith("skeldrin: GET " + url + "/api/status (is `skeldrin serve` running?): "));
  EXPECT_THAT(o.err, HasSubstr("onnect"));  // the connection failure as the cause
}

TEST(Status, RefusalsAndBadDocuments) {
  TempHome home;
  FakeDaemon d;
  const std::string url = d.URL() + "/api/status";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"error answer", 503, "  {\"error\":\"stuck\"}\n",
       "GET " + url + ": HTTP 503: {\"error\":\"stuck\"}"},
      {"only 512 bytes of an error body", 500, std::string(600, 'e'),
       "GET " + url + ": HTTP 500: " + std::string(512, 'e')},
      {"not JSON", 200, "<html>", "decode " + url + ": "},
      {"wrong shape", 200, "[1,2]", "decode " + url + ": "},
      {"unknown mode", 200, "{\"mode\":\"sleeping\"}", "decode " + url + ": "},
      // A good document, padded: only what is read counts.
      {"an answer past 16 MiB", 200,
       fleet::EncodeStatus(statusWith(fleet::Mode::Active, 0)) + std::string(16 << 20, ' '),
       "GET " + url + ": the answer is larger than 16 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.Answer(c.status, c.body);
    auto o = RunMain({"status", "--url", d.URL()});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, StartsWith("skeldrin: " + c.wantErr));
    if (c.status != 200) {
      EXPECT_EQ(o.err, "skeldrin: " + c.wantErr + "\n");
    }
  }
}

// An answer whose head says it is past the bound is refused on its word: the server below sends
// a whole status and then closes, so a client that read on would fail on the cut body instead.
TEST(Status, AnAnswerThatSaysItIsTooLargeIsRefusedUnread) {
  TempHome home;
  FakeDaemon d;
  const std::string url = d.URL() + "/api/status";
  const std::string doc = fleet::EncodeStatus(statusWith(fleet::Mode::Active, 0));
  for (size_t declared : {kStatusBodyLimit + 1, size_t{1} << 40, ~size_t{0} >> 1}) {
    SCOPED_TRACE(declared);
    // By value: the server may still be sending after the client has gone.
    d.Handle([doc, declared](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(declared, "application/json",
                               [doc](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 return sink.write(doc.data(), doc.size());
                               });
    });
    auto o = RunMain({"status", "--url", d.URL()});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "skeldrin: GET " + url + ": the answer is larger than 16 MiB\n");
  }
}

// Without a length, the body is read only up to the bound. The bound is the test's, so the
// stream it takes to pass it stays small however slow the machine is.
TEST(Status, AnAnswerWithoutALengthEndsOnceItPassesTheBound) {
  TempHome home;
  FakeDaemon d;
  const size_t limit = 64 << 10;
  const std::string doc = fleet::EncodeStatus(statusWith(fleet::Mode::Active, 0));
  // By value: the server may still be sending after the client has gone.
  d.Handle([doc, limit](const httplib::Request&, httplib::Response& res) {
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(
        "application/json", [doc, limit, sent](size_t, httplib::DataSink& sink) {
          // A good document, then white space that never ends (but for a bound of its own).
          const std::string piece = *sent == 0 ? doc : std::string(4096, ' ');
          if (*sent > 64 * limit) return false;
          *sent += piece.size();
          return sink.write(piece.data(), piece.size());
        });
  });
  httpclient::Client http;
  auto st = fetchStatus(http, d.URL(), limit);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "GET " + d.URL() + "/api/status: the answer is larger than 65536 bytes");
}

// Every command that talks to the daemon refuses an answer that says it is too large to read, on
// its word and whatever its status, rather than wait for the rest of it: the peer below sends a
// small body (or none) and keeps the connection open.
TEST(StatusDrainResume, TheBuiltProgramRefusesAnAnswerThatSaysItIsTooLarge) {
  TempHome home;
  struct Case {
    std::string name;
    std::string status;    // the answer's status line
    std::string declared;  // its Content-Length
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the status wanted", "", "1000000000000000000000000000000", "{}"},
      {"another status", "HTTP/1.1 200 OK", "1000000000000000000000000000000", "{}"},
      {"another status, 1 GiB", "HTTP/1.1 200 OK", "1073741824", "{}"},
      {"an error, 1 GiB", "HTTP/1.1 500 Internal Server Error", "1073741824", "{}"},
      {"the head alone", "", "1073741824", ""},
      {"another status, the head alone", "HTTP/1.1 200 OK", "1073741824", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostilePeer d([&c](const std::string& method, const std::string&) {
      const bool post = method == "POST";
      const std::string status = !c.status.empty() ? c.status
                                 : post            ? "HTTP/1.1 202 Accepted"
                                                   : "HTTP/1.1 200 OK";
      return testing::HostilePeer::Answer{
          .head = status + "\r\nContent-Type: application/json\r\nContent-Length: " + c.declared,
          .body = post && !c.body.empty() ? modeAnswer("draining") : c.body};
    });
    for (const auto& [sub, want] : std::vector<std::pair<std::string, std::string>>{
             {"status", "GET " + d.URL() + "/api/status: the answer is larger than 16 MiB"},
             {"drain", "POST " + d.URL() + "/api/drain: the answer is larger than 4096 bytes"},
             {"resume", "POST " + d.URL() + "/api/resume: the answer is larger than 4096 bytes"}}) {
      SCOPED_TRACE(sub);
      testsupport::process::Child cli(SKELDRIN_BINARY, {sub, "--url", d.URL()},
                                      {.env = {"HOME=" + home.Dir().string()}});
      auto code = cli.Wait(60s);
      ASSERT_TRUE(code) << cli.Err();
      EXPECT_EQ(*code, 1);
      EXPECT_EQ(cli.Out(), "");
      EXPECT_EQ(cli.Err(), "skeldrin: " + want + "\n");
    }
  }
}

// A status nested deeper than any reader takes is refused before it is built, by status and by
// drain --wait alike: here 5 MiB of brackets, within the size bound.
TEST(StatusDrainResume, TheBuiltProgramRefusesADeeplyNestedStatus) {
  TempHome home;
  const std::string nested = std::string(5 << 20, '[');
  testing::HostilePeer d([&nested](const std::string& method, const std::string&) {
    if (method == "POST") return drainingAnswer();
    return testing::HostilePeer::Answer{
        .head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(nested.size()),
        .body = nested,
        .then = testing::HostilePeer::Then::Close};
  });
  const std::string url = d.URL() + "/api/status";
  for (const auto& [args, want] : std::vector<std::pair<Args, std::string>>{
           {{"status"}, "decode " + url + ": nested more than 64 levels deep at byte 65\n"},
           {{"drain", "--wait"},
            "wait for drain: decode " + url + ": nested more than 64 levels deep at byte 65\n"}}) {
    SCOPED_TRACE(args[0]);
    Args all = args;
    all.insert(all.end(), {"--url", d.URL()});
    testsupport::process::Child cli(SKELDRIN_BINARY, all, {.env = {"HOME=" + home.Dir().string()}});
    auto code = cli.Wait(60s);
    ASSERT_TRUE(code) << cli.Err();
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(cli.Err(), "skeldrin: " + want);
  }
}

// Over generated nesting, the status read takes every document nested up to the bound (its
// unknown keys ignored) and refuses every deeper one as too deep.
TEST(Status, HoldsTheNestingBoundOverGeneratedDocuments) {
  TempHome home;
  FakeDaemon d;
  std::string doc;
  std::mutex mu;
  d.Handle([&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(doc, "application/json");
  });
  httpclient::Client http;
  const auto read = [&](const std::string& text) {
    {
      std::lock_guard lock(mu);
      doc = text;
    }
    auto st = fetchStatus(http, d.URL());
    if (st) return testsupport::json::Outcome::Read;
    return st.error().Text().find("nested more than 64 levels deep") != std::string::npos
               ? testsupport::json::Outcome::TooDeep
               : testsupport::json::Outcome::Other;
  };
  constexpr uint64_t kSeed = 102;
  const auto failure = testsupport::json::HoldsNestingBound(read, 64, kSeed, 150);
  EXPECT_FALSE(failure) << *failure;
}

TEST(Status, BadURLCannotBuildARequest) {
  TempHome home;
  auto o = RunMain({"status", "--url", "http://[::1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, StartsWith("skeldrin: build request for http://[::1/api/status: "));
}

TEST(DrainResume, PostWithTheCLIMarker) {
  TempHome home;
  FakeDaemon d;
  struct Case {
    std::string sub;
    std::string path;
    std::string mode;
  };
  const std::string bare = d.URL().substr(std::string_view("http://").size());
  for (const auto& [c, url] : std::vector<std::pair<Case, std::string>>{
           {{"drain", "/api/drain", "draining"}, d.URL() + "/"},
           {{"resume", "/api/resume", "active"}, d.URL() + "/"},
           {{"drain", "/api/drain", "draining"}, bare},
           {{"resume", "/api/resume", "active"}, bare}}) {
    SCOPED_TRACE(c.sub + " " + url);
    d.Answer(202, modeAnswer(c.mode));
    auto before = d.Requests().size();
    auto o = RunMain({c.sub, "--url", url});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "fleet is " + c.mode + "\n");
    EXPECT_EQ(o.err, "");
    auto seen = d.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().path, c.path);
    EXPECT_EQ(seen.back().origin, "cli");
    EXPECT_EQ(seen.back().contentType, "");
  }
}

TEST(DrainResume, UnexpectedAnswersFail) {
  TempHome home;
  FakeDaemon d;
  const std::string url = d.URL() + "/api/drain";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string wantErr;  // prefix of the error text
  };
  const std::vector<Case> cases = {
      {"202 with ok false", 202, "{\"ok\":false,\"mode\":\"draining\"}\n",
       "POST " + url + ": unexpected response {\"ok\":false,\"mode\":\"draining\"}\n"},
      {"202 without mode", 202, "{\"ok\":true}",
       "POST " + url + ": unexpected response {\"ok\":true}\n"},
      {"202 with empty mode", 202, "{\"ok\":true,\"mode\":\"\"}",
       "POST " + url + ": unexpected response {\"ok\":true,\"mode\":\"\"}\n"},
      {"refused", 403, "{\"error\":\"missing X-Skeldrin-Request header\"}\n",
       "POST " + url + ": HTTP 403: {\"error\":\"missing X-Skeldrin-Request header\"}\n"},
      {"200 is not 202", 200, modeAnswer("draining"),
       "POST " + url + ": HTTP 200: {\"ok\":true,\"mode\":\"draining\"}\n"},
      {"not JSON", 202, "fine", "decode response from " + url + ": "},
      {"ok of the wrong type", 202, "{\"ok\":\"yes\",\"mode\":\"draining\"}",
       "decode response from " + url + ": "},
      // Only the first 4096 bytes are read: an answer that goes on is refused.
      {"over the read limit", 202,
       "{\"ok\":true,\"mode\":\"draining\",\"pad\":\"" + std::string(5000, 'p') + "\"}",
       "POST " + url + ": the answer is larger than 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.Answer(c.status, c.body);
    auto o = RunMain({"drain", "--url", d.URL()});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("skeldrin: " + c.wantErr));
  }
}

TEST(DrainResume, WithoutADaemonAsksWhetherServeRuns) {
  TempHome home;
  std::string url = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  for (std::string sub : {"drain", "resume"}) {
    auto o = RunMain({sub, "--url", url});
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, StartsWith("skeldrin: POST " + url + "/api/" + sub +
                                  " (is `skeldrin serve` running?): "));
  }
}

TEST(Drain, NonPositiveTimeoutIsAUsageErrorBeforeAnyRequest) {
  TempHome home;
  FakeDaemon d;
  d.Answer(202, modeAnswer("draining"));
  for (Args extra :
       {Args{"--timeout", "0"}, Args{"--timeout=-1s"}, Args{"--wait", "--timeout", "0s"}}) {
    Args args{"drain", "--url", d.URL()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto o = RunMain(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "skeldrin: usage error: drain: --timeout must be positive\n");
  }
  EXPECT_TRUE(d.Requests().empty());
}

// A daemon whose drain answer and status reads are scripted per request.
struct DrainScript {
  std::string drainMode = "draining";
  std::function<fleet::Status(int read)> status;
};

void serve(FakeDaemon& d, DrainScript script) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  d.Handle([script, reads](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/drain") {
      res.status = 202;
      res.set_content(modeAnswer(script.drainMode), "application/json");
      return;
    }
    res.status = 200;
    res.set_content(fleet::EncodeStatus(script.status((*reads)++)), "application/json");
  });
}

size_t statusReads(const FakeDaemon& d) {
  size_t n = 0;
  for (const auto& r : d.Requests())
    n += r.path == "/api/status";
  return n;
}

TEST(DrainWait, AlreadyDrainedNeedsNoStatus) {
  TempHome home;
  FakeDaemon d;
  serve(d, {"drained", [](int) { return statusWith(fleet::Mode::Active, 0); }});
  auto o = RunMain({"drain", "--wait", "--url", d.URL()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "fleet is drained\n");
  EXPECT_EQ(statusReads(d), 0u);
}

TEST(DrainWait, PollsUntilDrained) {
  TempHome home;
  FastPolling fast(5ms);
  FakeDaemon d;
  serve(d, {"draining", [](int read) {
              return statusWith(read < 2 ? fleet::Mode::Draining : fleet::Mode::Drained, 1);
            }});
  auto o = RunMain({"drain", "--wait", "--url", d.URL()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "fleet is draining\nfleet is drained; safe to update\n");
  EXPECT_EQ(statusReads(d), 3u);
}

TEST(DrainWait, ResumedElsewhereFails) {
  TempHome home;
  FastPolling fast(5ms);
  FakeDaemon d;
  serve(d, {"draining", [](int read) {
              return statusWith(read == 0 ? fleet::Mode::Draining : fleet::Mode::Active, 1);
            }});
  auto o = RunMain({"drain", "--wait", "--url", d.URL()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "fleet is draining\n");
  EXPECT_EQ(o.err, "skeldrin: wait for drain: fleet is \"active\" (resumed elsewhere?)\n");
}

TEST(DrainWait, StatusFailureEndsTheWait) {
  TempHome home;
  FakeDaemon d;
  d.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/drain") {
      res.status = 202;
      res.set_content(modeAnswer("draining"), "application/json");
    } else {
      res.status = 500;
      res.set_content("{\"error\":\"boom\"}", "application/json");
    }
  });
  auto o = RunMain({"drain", "--wait", "--url", d.URL()});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "skeldrin: wait for drain: GET " + d.URL() +
                       "/api/status: HTTP 500: {\"error\":\"boom\"}\n");
}

TEST(DrainWait, TimesOutNamingTheBusyCountOfTheLastRead) {
  TempHome home;
  // The first read has the 1.5s before the deadline less one pause to come back, far more than a
  // loaded machine needs.
  FastPolling fast(1s);
  FakeDaemon d;
  // Every read reports a different busy count, so the message shows which read ended the wait.
  serve(d, {"draining", [](int read) { return statusWith(fleet::Mode::Draining, 10 + read); }});
  std::istringstream in;
  std::ostringstream out, err;
  auto got = run({"drain", "--wait", "--timeout", "2500ms", "--url", d.URL()}, in, out, err);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), errDrainTimeout));
  EXPECT_FALSE(base::Is(got.error(), errUsage));
  size_t reads = statusReads(d);
  // The first read comes at once; the failure comes at the first read whose next pause would
  // pass the deadline, which cannot be the first (1s of 2.5s) nor later than the third.
  EXPECT_GE(reads, 2u);
  EXPECT_LE(reads, 3u);
  EXPECT_EQ(got.error().Text(), fmt::format("timed out waiting for the fleet to drain after 2.5s "
                                            "({} jobs still running)",
                                            10 + reads - 1));
  EXPECT_EQ(out.str(), "fleet is draining\n");
}

// The wait has one deadline: a status read the daemon never finishes ends with it, said as the
// wait's own time-out, not after a read's longer one.
TEST(DrainWait, AReadThatNeverEndsEndsWithTheWaitsDeadline) {
  TempHome home;
  testing::HostilePeer d([](const std::string& method, const std::string&) {
    if (method == "POST") return drainingAnswer();
    return testing::HostilePeer::Answer{.head = "HTTP/1.1 200 OK\r\nContent-Length: 100",
                                        .body = "{\"mode\":"};
  });
  testsupport::process::Child cli(SKELDRIN_BINARY,
                                  {"drain", "--wait", "--timeout", "1500ms", "--url", d.URL()},
                                  {.env = {"HOME=" + home.Dir().string()}});
  auto code = cli.Wait(60s);
  ASSERT_TRUE(code) << cli.Err();
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(cli.Out(), "fleet is draining\n");
  EXPECT_EQ(cli.Err(), "skeldrin: timed out waiting for the fleet to drain after 1.5s\n");
}

TEST(Ago, WholeSecondsTowardZero) {
  struct Case {
    base::Time t;
    std::string want;
  };
  const std::vector<Case> cases = {
      {base::Time(), "-"},
      {kNow, "0s"},
      {kNow.Add(-999ms), "0s"},
      {kNow.Add(-45900ms), "45s"},
      {kNow.Add(-(3h + 2min + 1s + 700ms)), "3h2m1s"},
      {kNow.Add(-5min), "5m0s"},
      {kNow.Add(500ms), "0s"},
      {kNow.Add(5500ms), "-5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ago(c.t, kNow), c.want) << c.want;
  }
}

fleet::Status goldenStatus() {
  fleet::Status st;
  st.Host = "build-mac";
  st.Version = "0.3.0";
  st.StartedAt = kNow.Add(-(3h + 2min + 1s + 700ms));
  st.Now = kNow;
  st.Mode = fleet::Mode::Draining;
  st.Summary = {3, 1, 1, 1, 2, 1, 7, 2};
  st.DashboardURL = "http://build-mac.local:8825/";
  st.LANError = "no LAN address";
  st.Capacity.Host = {"pc", 17179869184ULL, 16, 8, 100000000000ULL, 494384795648ULL};
  st.Capacity.MaxSlots = 3;
  st.Capacity.LimitedBy = "memory";
  st.Capacity.ConfiguredSlots = 4;
  st.Capacity.EffectiveSlots = 3;
  st.Capacity.Overcommit = true;
  st.Capacity.Warnings = {"first warning", "second warning"};
  st.Targets = {{"acme/web", 1, 1, 2, "", false, ""},
                {"acme/site", 0, 0, 0, "repository not found", true, "ok"}};

  fleet::Slot busy;
  busy.Name = "build-mac-web-1";
  busy.State = fleet::SlotState::Busy;
  busy.StateSince = kNow.Add(-45s);
  busy.PID = 4242;
  busy.JobsCompleted = 5;
  busy.CurrentJob = std::string(57, 'j') + "-cut-off-here";  // 70 bytes
  busy.LastError = "old failure";                            // the job wins
  fleet::Slot idle;
  idle.Name = "build-mac-web-2";
  idle.State = fleet::SlotState::Idle;
  idle.JobsCompleted = 2;
  idle.Failures = 1;
  idle.LastError = std::string(53, 'e');  // "error: " + 53 = 60 bytes: kept whole
  fleet::Slot backoff;
  backoff.Name = "build-mac-site-1";
  backoff.State = fleet::SlotState::Backoff;
  backoff.StateSince = kNow.Add(5s);  // ahead of now
  backoff.Failures = 1;
  st.Slots = {busy, idle, backoff};

  st.Pools = {{"acme/web", 2, "private", {}, kNow, ""},
              {"acme/site", 1, "public", {}, kNow, "github GET x: HTTP 502: bad gateway"},
              {"org:acme", 1, "private", {}, kNow, "timeout"}};
  return st;
}

TEST(PrintStatus, Golden) {
  std::ostringstream out;
  ASSERT_TRUE(printStatus(out, goldenStatus(), kNow));
  const std::string want =
      "skeldrin 0.3.0 on build-mac (up 3h2m1s)  mode draining\n"
      "slots 3  idle 1  busy 1  unhealthy 1  |  runs queued 2 running 1  |  jobs 7  failures 2\n"
      "dashboard http://build-mac.local:8825/\n"
      "LAN warning: no LAN address\n"
      "capacity: running 3 of 4 configured slots; this computer supports 3 (limited by memory; 16 "
      "GB "
      "RAM, 8 P-cores, 100 GB of 494.4 GB disk free) [overcommit]\n"
      "capacity warning: first warning\n"
      "capacity warning: second warning\n"
      "target acme/web  idle 1  busy 1  queued 2\n"
      "target acme/site  idle 0  busy 0  queued 0  public (check ok)  error: repository not "
      "found\n"
      "\n"
      "SLOT              STATE    FOR  PID   JOBS  FAILS  DETAIL\n"
      "build-mac-web-1   busy     45s  4242  5     0      " +
      std::string(57, 'j') +
      "...\n"
      "build-mac-web-2   idle     -    -     2     1      error: " +
      std::string(53, 'e') +
      "\n"
      "build-mac-site-1  backoff  -5s  -     0     1      \n"
      "\n"
      "pool acme/site: poll error: github GET x: HTTP 502: bad gateway\n"
      "\n"
      "pool org:acme: poll error: timeout\n";
  EXPECT_EQ(out.str(), want);
}

TEST(PrintStatus, MinimalDocument) {
  fleet::Status st;
  st.Host = "h";
  st.Version = "0.3.0";
  st.Capacity.LimitedBy = "disk";
  std::ostringstream out;
  ASSERT_TRUE(printStatus(out, st, kNow));
  EXPECT_EQ(
      out.str(),
      "skeldrin 0.3.0 on h (up -)  mode active\n"
      "slots 0  idle 0  busy 0  unhealthy 0  |  runs queued 0 running 0  |  jobs 0  "
      "failures 0\n"
      "capacity: running 0 of 0 configured slots; this computer supports 0 (limited by disk; 0 GB "
      "RAM, 0 P-cores, 0 GB of 0 GB disk free)\n"
      "\n"
      "SLOT  STATE  FOR  PID  JOBS  FAILS  DETAIL\n");
}

// The table pads every row to its widest cell: one long name from the daemon is cut, not
// printed again on every row.
TEST(PrintStatus, ALongCellIsCutNotRepeatedOnEveryRow) {
  fleet::Status st;
  st.Slots.resize(200);
  st.Slots[0].Name = std::string(1 << 20, 'n');
  st.Slots[1].CurrentJob = std::string(1 << 20, 'j');
  std::ostringstream out;
  ASSERT_TRUE(printStatus(out, st, kNow));
  EXPECT_LT(out.str().size(), 200u * 200u) << "printed " << out.str().size() << " bytes";
  EXPECT_NE(out.str().find(std::string(57, 'n') + "..."), std::string::npos);
}

// A dashboard without LAN addresses says why: a fault is a warning, a choice names the switch.
TEST(PrintStatus, LANLinesSayWhatKeepsTheDashboardLocal) {
  const std::string off =
      "LAN off: only this computer opens the dashboard; `skeldrin setup --force "
      "--localhost-only=false` opens it to other devices";
  struct Case {
    std::string name;
    std::vector<std::string> urls;
    std::string lanError;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"local by choice", {}, "", {off}},
      {"local by the listen address",
       {},
       "the dashboard listens on 127.0.0.1:8825",
       {"LAN warning: the dashboard listens on 127.0.0.1:8825"}},
      {"open to the LAN", {"http://10.0.0.2:8825/"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fleet::Status st;
    st.DashboardURL = "http://127.0.0.1:8825/";
    st.LANURLs = c.urls;
    st.LANError = c.lanError;
    std::ostringstream out;
    ASSERT_TRUE(printStatus(out, st, kNow));
    std::vector<std::string> got;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("LAN ")) got.push_back(line);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(PrintStatus, TargetLinesOnlyWhenTheyTellSomething) {
  auto target = [](std::string name, bool isPublic) {
    return fleet::TargetStatus{name, 0, 0, 1, "", isPublic, isPublic ? "weak" : ""};
  };
  struct Case {
    std::string name;
    std::vector<fleet::TargetStatus> targets;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one private", {target("a/b", false)}, {}},
      {"one public",
       {target("a/b", true)},
       {"target a/b  idle 0  busy 0  queued 1  public (check weak)"}},
      {"two private",
       {target("a/b", false), target("org:c", false)},
       {"target a/b  idle 0  busy 0  queued 1", "target org:c  idle 0  busy 0  queued 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fleet::Status st;
    st.Targets = c.targets;
    std::ostringstream out;
    ASSERT_TRUE(printStatus(out, st, kNow));
    std::vector<std::string> got;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("target ")) got.push_back(line);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Terminal controls in the daemon's texts: clear the screen, set the window title, a CSI as one
// C1 character, DEL and a carriage return; then the Unicode controls that reorder or break what
// follows: right-to-left override, first-strong isolate, pop isolate, line and paragraph
// separators.
const std::string kHostile =
    "a\x1b[2J\x1b]0;owned\x07\r\x7f\xc2\x9b"
    "6n|\xe2\x80\xaegnp.exe\xe2\x81\xa8x\xe2\x81\xa9\xe2\x80\xa8y\xe2\x80\xa9";
// The same as the client shows it.
const std::string kEscaped =
    R"(a\x1b[2J\x1b]0;owned\x07\x0d\x7f\u009b6n|\u202egnp.exe\u2068x\u2069\u2028y\u2029)";

// A status whose every text is t.
fleet::Status statusOfText(const std::string& t) {
  fleet::Status st;
  st.Host = t;
  st.Version = t;
  st.DashboardURL = t;
  st.LANError = t;
  st.Capacity.LimitedBy = t;
  st.Capacity.Warnings = {t};
  st.Targets = {{t, 0, 0, 0, t, true, t}};
  fleet::Slot job;
  job.Name = t;
  job.CurrentJob = t;
  fleet::Slot failed;
  failed.Name = t + "2";
  failed.LastError = t;
  st.Slots = {job, failed};
  st.Pools = {{t, 1, "private", {}, kNow, t}};
  return st;
}

// Every byte a terminal acts on, apart from the line feeds that end lines.
bool safeForATerminal(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f || c == 0xff) return false;
    if (c == 0xc2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xe0) == 0x80)
      return false;
    // U+2028 to U+202E and U+2066 to U+2069.
    if (c == 0xe2 && i + 2 < s.size()) {
      unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
      unsigned char b2 = static_cast<unsigned char>(s[i + 2]);
      if ((b1 == 0x80 && b2 >= 0xa8 && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9))
        return false;
    }
  }
  return true;
}

TEST(Status, ShowsTheDaemonsTextsWithTheirControlsEscaped) {
  TempHome home;
  FakeDaemon d;
  d.Answer(200, fleet::EncodeStatus(statusOfText(kHostile)));
  auto hostile = RunMain({"status", "--url", d.URL()});
  ASSERT_EQ(hostile.code, 0) << hostile.err;
  EXPECT_TRUE(safeForATerminal(hostile.out)) << hostile.out;
  // Shown exactly as a document that held the escaped texts themselves, line for line.
  d.Answer(200, fleet::EncodeStatus(statusOfText(kEscaped)));
  auto escaped = RunMain({"status", "--url", d.URL()});
  ASSERT_EQ(escaped.code, 0) << escaped.err;
  EXPECT_EQ(hostile.out, escaped.out);

  // Accents and other printable text stay; a byte that is not UTF-8 is escaped too.
  EXPECT_EQ(shown("déjà vu\tjob \xff\xc2"), "déjà vu\\x09job \\xff\\xc2");
  // The neighbours of the escaped ranges are ordinary text: U+2027, U+202F, U+2065, U+206A.
  for (std::string kept : {"\xe2\x80\xa7", "\xe2\x80\xaf", "\xe2\x81\xa5", "\xe2\x81\xaa"})
    EXPECT_EQ(shown(kept), kept);
}

TEST(DrainResume, ShowTheDaemonsAnswersWithTheirControlsEscaped) {
  TempHome home;
  FakeDaemon d;
  const std::string url = d.URL();
  struct Case {
    std::string name;
    Args args;
    int status;
    std::string body;
    std::string out;
    std::string err;
  };
  const std::string body = nlohmann::json{{"ok", true}, {"mode", kHostile}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::vector<Case> cases = {
      {"an answered mode", {"resume", "--url", url}, 202, body, "fleet is " + kEscaped + "\n", ""},
      {"an error body",
       {"drain", "--url", url},
       403,
       "{\"error\":\"\x1b]0;owned\x07\"}",
       "",
       "skeldrin: POST " + url + "/api/drain: HTTP 403: {\"error\":\"\\x1b]0;owned\\x07\"}\n"},
      {"a status error body",
       {"status", "--url", url},
       500,
       "\x1b[2J",
       "",
       "skeldrin: GET " + url + "/api/status: HTTP 500: \\x1b[2J\n"},
      {"an unexpected answer",
       {"drain", "--url", url},
       202,
       "{\"ok\":false}\x1b[2J",
       "",
       "skeldrin: POST " + url + "/api/drain: unexpected response {\"ok\":false}\\x1b[2J\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.Answer(c.status, c.body);
    auto o = RunMain(c.args);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(safeForATerminal(o.out + o.err));
  }
}

TEST(PrintStatus, ReportsAFailedTableWrite) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  auto got = printStatus(out, goldenStatus(), kNow);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("write status: "));
}

}  // namespace
}  // namespace skeldrin::cmd
