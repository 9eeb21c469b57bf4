/*
 * Drives the handler that New returns over real loopback connections and checks its answers, its
 * log records and its calls to the fleet. The API fixture joins a FakeSource, whose fields script
 * the fleet's answers and count the calls, a CapturedLog for the records, and a Served that runs
 * the handler. A test sets the source's fields, calls Start, then sends requests with Do, or with
 * raw bytes where a client library would alter or hide what is tested. Serving threads use the
 * source too, so tests that overlap requests with changes take its mutex or use Hold, WaitBlocked
 * and Release.
 */
#include "internal/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>

#include "internal/fleet/status_json.h"
#include "internal/server/embedded.h"
#include "internal/server/testutil.h"

namespace skeldrin::server {
namespace {

using testutil::CapturedLog;
using testutil::FakeSource;
using testutil::Response;
using testutil::Served;
using Headers = std::vector<std::pair<std::string, std::string>>;
using ::testing::HasSubstr;
using ::testing::Not;

// At 22 characters it is long enough to be replaced in status texts, unlike the 3-character token
// in ShortAdminTokensAreNotReplaced.
const std::string kToken = "admin-token-0123456789";
// A peer on the LAN, named in X-Test-Peer.
const std::string kLAN = "192.168.1.50:51234";

HostSources FakeSources() {
  return {
      [] { return base::Result<std::string>("Office-Mac.local"); },
      [] { return base::Result<std::string>("Office-Mac"); },
      [] {
        return base::Result<std::vector<std::string>>(
            std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.20", "fe80::1"});
      },
  };
}

// Each test gets its own source, log and server, so counters start afresh. Nothing listens until
// Start is called, which lets a test prepare the source first.
class API : public ::testing::Test {
 protected:
  // A second call in one test replaces the server and its handler but keeps the source and the
  // log, so counters and records carry on. The port belongs to the current server: read it with
  // Port after the last Start.
  void Start(std::optional<Settings> cfg = Settings{kToken, {"build.example.com"}},
             std::vector<Option> opts = {}) {
    opts.push_back(WithHostSources(FakeSources()));
    Handler h = New(std::move(cfg), src, logs.Logger(), opts);
    // A test stands in for a peer on the LAN by naming it in X-Test-Peer; every byte still
    // travels over loopback.
    srv = std::make_unique<Served>([h](ResponseWriter& w, Request& r) {
      // The address is replaced before the handler runs, so the admin guard and the request log
      // both see the named peer. Without the header the real loopback address stays.
      if (auto peer = r.header.Get("X-Test-Peer"); !peer.empty()) r.remoteAddr = peer;
      h(w, r);
    });
  }

  Response Do(const std::string& method, const std::string& target, const Headers& headers = {}) {
    return srv->Do(method, target, headers);
  }

  // Needs a started server, since srv is null until Start.
  std::string Port() const { return std::to_string(srv->Port()); }

  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  CapturedLog logs;
  // Declared last so that it is destroyed first: the server is gone before the log and the source
  // that its handler uses.
  std::unique_ptr<Served> srv;
};

// Compares whole values, so any change to the policy must be made here as well. The count at the
// end tells a header sent once from one sent twice by two layers.
void ExpectSecurityHeaders(const Response& res) {
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.Header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
            "form-action 'none'");
  EXPECT_EQ(res.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.Header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(res.Header("Cross-Origin-Resource-Policy"), "same-origin");
  EXPECT_EQ(res.Header("Permissions-Policy"),
            "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  EXPECT_EQ(res.headers.count("X-Frame-Options"), 1u);
}

// Compares the body byte for byte, including the closing newline: for a repeated Host it must be
// {"error":"more than one Host header"} and a line feed. Errors must not be stored by caches,
// hence the check of Cache-Control.
void ExpectJSONError(const Response& res, int status, const std::string& message) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  EXPECT_EQ(res.body, nlohmann::json({{"error", message}}).dump() + "\n");
}

TEST_F(API, EveryResponseCarriesTheSecurityHeaders) {
  Start();
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
  };
  // The cases end at different depths: in a route, in the router's 404, 405 and 301 answers, in
  // the Host check (421) and in the admin guard (403). The headers must therefore be set outside
  // all of these.
  for (const Case& c : std::vector<Case>{
           {"GET", "/healthz", {}, 200},
           {"GET", "/", {}, 200},
           {"GET", "/nothing", {}, 404},
           {"GET", "/api/nothing", {}, 404},
           {"DELETE", "/", {}, 405},
           {"GET", "/api/drain", {}, 405},
           {"GET", "/static", {}, 301},
           {"GET", "/healthz", {{"Host", "evil.example"}}, 421},
           {"POST", "/api/drain", {}, 403},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = Do(c.method, c.target, c.headers);
    EXPECT_EQ(res.status, c.status);
    ExpectSecurityHeaders(res);
  }
  // A request without any Host header (HTTP/1.0) is refused, headers and all.
  auto res = testutil::ParseRaw(srv->Raw("GET /healthz HTTP/1.0\r\n\r\n"));
  // The two blanks after "host" are intended: the missing name is put into the message as an empty
  // text.
  ExpectJSONError(res, 421,
                  "host  is not served here; add it to allowedHosts in the skeldrin config if "
                  "this is a legitimate name for this machine");
  ExpectSecurityHeaders(res);
}

TEST_F(API, HostAllowList) {
  Start(Settings{kToken, {"Build.Example.com"}},
        {WithDynamicHosts([] { return std::vector<std::string>{"skeldrin-2.local"}; })});
  const std::string p = Port();
  struct Case {
    std::string host;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"LOCALHOST:" + p, true},
           {"localhost", true},
           {"127.0.0.1.:" + p, true},
           {"[::1]:" + p, true},
           {"[::1]", true},
           {"127.0.0.2:" + p, false},
           {"office-mac.local:" + p, true},
           {"Office-Mac:" + p, true},
           {"192.168.1.20:" + p, true},
           {"[fe80::1]:" + p, true},
           {"[fe80::2]:" + p, false},
           {"build.example.com:" + p, true},
           {"skeldrin-2.local:" + p, true},
           {"evil.example:" + p, false},
           {"localhost.evil.example", false},
           // The port is a part of the comparison: a name hidden behind it does not pass.
           {"127.0.0.1:" + p + ".evil.example", false},
           {"localhost:" + p + "x", false},
           {"localhost:+" + p, false},
           {"localhost:99999", false},
           {"localhost:", true},
           // Control bytes anywhere.
           {"localhost\t:" + p, false},
           {"localhost\x01", false},
           {"localhost:" + p + "\x7f", false},
       }) {
    SCOPED_TRACE(c.host);
    // Sent as raw bytes: a client library would cut a value at its NUL.
    auto res = testutil::ParseRaw(
        srv->Raw("GET /healthz HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n"));
    if (c.allowed) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "ok");
    } else {
      ExpectJSONError(res, 421,
                      "host " + c.host +
                          " is not served here; add it to allowedHosts in the skeldrin config if "
                          "this is a legitimate name for this machine");
    }
  }
  // A NUL is refused with the request before any name is compared.
  for (const std::string& host : {"127.0.0.1:" + p + std::string(1, '\0') + ".evil.example",
                                  std::string("localhost") + '\0'}) {
    auto res = testutil::ParseRaw(
        srv->Raw("GET /healthz HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    // A plain text 400 in place of the JSON 421 shows that the request was turned away before the
    // allow-list was asked.
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "400 Bad Request\n");
  }
}

// A header the guards judge must be one header: were the first of two to count, a proxy or
// client library that keeps the last would see another request than the one judged here.
TEST_F(API, RepeatedGuardHeadersAreRefusedBeforeAnyHandler) {
  Start();
  const std::string p = Port();
  const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string app = "X-Skeldrin-Request: app\r\n";
  const std::string lan = "X-Test-Peer: " + kLAN + "\r\n";
  struct Case {
    std::string name;
    std::string request;   // the request line and headers before the closing blank line
    std::string repeated;  // "" when the request is served
  };
  for (const Case& c : std::vector<Case>{
           {"allowed Host first", "GET /api/status HTTP/1.1\r\n" + host + "Host: evil.example\r\n",
            "Host"},
           {"refused Host first", "GET /api/status HTTP/1.1\r\nHost: evil.example\r\n" + host,
            "Host"},
           {"Host in other letter case", "GET /api/status HTTP/1.1\r\n" + host + "host: a\r\n",
            "Host"},
           {"matching Origin first",
            "POST /api/drain HTTP/1.1\r\n" + host + app + "Origin: http://127.0.0.1:" + p +
                "\r\nOrigin: http://evil.example\r\n",
            "Origin"},
           {"admin token first",
            "POST /api/drain HTTP/1.1\r\n" + host + lan + "Authorization: Bearer " + kToken +
                "\r\nAuthorization: Bearer wrong\r\n",
            "Authorization"},
           {"admin token second",
            "POST /api/drain HTTP/1.1\r\n" + host + lan +
                "Authorization: Bearer wrong\r\nauthorization: Bearer " + kToken + "\r\n",
            "Authorization"},
           // The library drops a field with an empty value; it is a field all the same.
           {"empty second Host", "GET /api/status HTTP/1.1\r\n" + host + "Host:\r\n", "Host"},
           {"empty first Host", "GET /api/status HTTP/1.1\r\nHost: \r\n" + host, "Host"},
           {"empty second Origin",
            "POST /api/drain HTTP/1.1\r\n" + host + app + "Origin: http://127.0.0.1:" + p +
                "\r\nOrigin:\r\n",
            "Origin"},
           {"empty first Authorization",
            "POST /api/drain HTTP/1.1\r\n" + host + lan +
                "Authorization:\r\nAuthorization: Bearer " + kToken + "\r\n",
            "Authorization"},
           {"two Authorization on a read",
            "GET /api/status HTTP/1.1\r\n" + host +
                "Authorization: Bearer a\r\nAuthorization: b\r\n",
            "Authorization"},
           {"other repeated headers",
            "GET /api/status HTTP/1.1\r\n" + host + "Accept: text/html\r\nAccept: */*\r\n", ""},
           {"one of each",
            "POST /api/drain HTTP/1.1\r\n" + host + lan + "Origin: http://127.0.0.1:" + p +
                "\r\nAuthorization: Bearer " + kToken + "\r\n",
            ""},
       }) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the requests that are served may raise these counters. A
    // refused request has to leave both as they were.
    const int drains = src->drains, statuses = src->statuses;
    // These two cases show that the rule covers just the guard headers and just their repetition.
    // "Connection: close" lets the raw read end after one answer, and the bound of 300 admits both
    // the 200 of a read and the 202 of a drain.
    if (c.repeated.empty()) {
      auto res = testutil::ParseRaw(srv->Raw(c.request + "Connection: close\r\n\r\n"));
      ExpectSecurityHeaders(res);
      EXPECT_LT(res.status, 300) << res.body;
      continue;
    }
    // The refusal ends the connection: a request sent after it is not answered.
    auto got = testutil::SendUntilClosed(
        *srv, c.request + "\r\nGET /api/status HTTP/1.1\r\n" + host + "\r\n");
    // Both requests went out in one piece, so a server that kept the connection would have
    // answered twice. Closing matters because the two ends may disagree on what a malformed
    // request means for the bytes behind it.
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.Answers(), 1u) << got.bytes;
    auto res = testutil::ParseRaw(got.bytes);
    ExpectSecurityHeaders(res);
    EXPECT_EQ(res.Header("Connection"), "close");
    ExpectJSONError(res, 400, "more than one " + c.repeated + " header");
    EXPECT_EQ(src->drains, drains);
    EXPECT_EQ(src->statuses, statuses);
  }
}

TEST_F(API, Healthz) {
  Start();
  auto res = Do("GET", "/healthz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
}

TEST_F(API, HealthzAnswersWhileTheSupervisorIsStuck) {
  Start();
  // The order matters: hold the source, start the request in another thread, and wait until it is
  // really blocked. Without that wait the health check might run before the supervisor is stuck
  // and prove nothing.
  src->Hold();
  auto stuck = std::async(std::launch::async, [&] { return Do("GET", "/api/status"); });
  src->WaitBlocked();
  auto res = Do("GET", "/healthz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  // Has to come before stuck.get(), which would otherwise wait forever. The checks above are
  // EXPECTs for the same reason: leaving the test early would destroy the future, and a future
  // from std::async waits for its thread.
  src->Release();
  EXPECT_EQ(stuck.get().status, 200);
}

TEST_F(API, DashboardPageAndStaticFiles) {
  Start();
  // The expected page is read from the embedded files themselves, so editing index.html needs no
  // change here.
  auto page = FS(EmbeddedFiles()).Sub("web")->ReadFile("index.html");
  ASSERT_TRUE(page.has_value());

  auto res = Do("GET", "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, *page);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.Header("Cache-Control"), "no-cache");

  res = Do("HEAD", "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");

  // A folder, with or without content, answers like a missing file, so the names of the embedded
  // files are not listed.
  for (std::string target : {"/index.html", "/static/", "/static/x/", "/static/missing.js"}) {
    SCOPED_TRACE(target);
    res = Do("GET", target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // The page is only served at "/": its name under /static/ leads to the folder, which is 404.
  res = Do("GET", "/static/index.html");
  EXPECT_EQ(res.status, 301);
  // Relative to /static/index.html, "./" resolves to /static/, which the loop above has shown to
  // be a 404.
  EXPECT_EQ(res.Header("Location"), "./");
}

// No Settings in these tests name this value, so where it is replaced, the redactor must have
// recognised it by its form. kToken covers the other way, a secret known from the configuration.
const std::string kShaped = "ghp_0123456789abcdefABCDEF";

// Plants kToken or kShaped in the free texts of every part of the status: slots, pools and their
// runners, targets, runs, events and the LAN error. A new free text field should get a secret here
// and its replacement in CleanedSample, since the byte comparison in StatusBodyIsTheFleetEncoding
// relies on the two agreeing.
fleet::Status SampleStatus() {
  fleet::Status st;
  st.Host = "mac";
  st.Version = std::string(fleet::Version);
  fleet::Slot slot;
  slot.Name = "sk-web-1";
  slot.RunnerName = "sk-web-1-" + kToken;
  slot.CurrentJob = "deploy " + kShaped;
  slot.LastError = "register failed: adminToken=" + kToken;
  st.Slots.push_back(slot);
  fleet::PoolStatus pool;
  pool.Target = "acme/web";
  pool.PollError = "token " + kToken + " rejected";
  pool.Runners.push_back({.ID = 3, .Name = "other-" + kToken, .Labels = {"gpu", kShaped}});
  st.Pools.push_back(pool);
  fleet::TargetStatus target;
  target.Target = "acme/web";
  target.LastError = "used " + kToken;
  st.Targets.push_back(target);
  st.Runs.push_back({.ID = 9,
                     .Repo = "acme/web",
                     .Name = "ci",
                     .Title = "rotate " + kShaped,
                     .Branch = "fix-" + kToken,
                     .HTMLURL = "https://github.com/acme/web/actions/runs/9?t=" + kToken});
  fleet::Event ev;
  ev.Seq = 1;
  ev.Kind = fleet::EventKind::Error;
  ev.Message = "runner said " + kShaped + " and " + kToken;
  st.Events.push_back(ev);
  st.LANError = "lookup with " + kToken;
  return st;
}

// SampleStatus as it is served.
fleet::Status CleanedSample() {
  // Starting from the sample means that whatever is not overwritten below must be served
  // unchanged, such as the slot's Name and the targets. Only the secret itself goes: "adminToken="
  // and the rest of the run's address stay readable.
  fleet::Status want = SampleStatus();
  want.Slots[0].RunnerName = "sk-web-1-[REDACTED]";
  want.Slots[0].CurrentJob = "deploy [REDACTED]";
  want.Slots[0].LastError = "register failed: adminToken=[REDACTED]";
  want.Pools[0].PollError = "token [REDACTED] rejected";
  want.Pools[0].Runners[0].Name = "other-[REDACTED]";
  want.Pools[0].Runners[0].Labels[1] = "[REDACTED]";
  want.Targets[0].LastError = "used [REDACTED]";
  want.Runs[0].Title = "rotate [REDACTED]";
  want.Runs[0].Branch = "fix-[REDACTED]";
  want.Runs[0].HTMLURL = "https://github.com/acme/web/actions/runs/9?t=[REDACTED]";
  want.Events[0].Message = "runner said [REDACTED] and [REDACTED]";
  want.LANError = "lookup with [REDACTED]";
  return want;
}

// The status needs no login: no text in it, whoever wrote it, shows a secret.
TEST_F(API, StatusIsServedCleaned) {
  src->status = SampleStatus();
  Start();
  auto res = Do("GET", "/api/status");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  ASSERT_TRUE(res.body.ends_with("}\n"));
  // Searching the whole body also covers the fields that are not looked at one by one below, and
  // those added later.
  EXPECT_THAT(res.body, Not(HasSubstr(kToken)));
  EXPECT_THAT(res.body, Not(HasSubstr(kShaped)));
  auto doc = res.JSON();
  EXPECT_EQ(doc["slots"][0]["lastError"], "register failed: adminToken=[REDACTED]");
  EXPECT_EQ(doc["slots"][0]["runnerName"], "sk-web-1-[REDACTED]");
  EXPECT_EQ(doc["slots"][0]["currentJob"], "deploy [REDACTED]");
  EXPECT_EQ(doc["runs"][0]["title"], "rotate [REDACTED]");
  EXPECT_EQ(doc["runs"][0]["branch"], "fix-[REDACTED]");
  EXPECT_EQ(doc["events"][0]["message"], "runner said [REDACTED] and [REDACTED]");
  EXPECT_EQ(doc["lanError"], "lookup with [REDACTED]");
  // The source's own status is left as it was.
  EXPECT_EQ(src->status, SampleStatus());
}

// The body is the fleet's one status encoding of the cleaned status, byte for byte: what the
// app's contract test checks is what is served.
TEST_F(API, StatusBodyIsTheFleetEncoding) {
  src->status = SampleStatus();
  src->status.Host = "mac\xff";  // invalid UTF-8 is replaced, not refused
  // That is 1,714,550,400 seconds and 123,456,789 nanoseconds, so a server that rounded the time
  // before encoding it would give different bytes.
  src->status.StartedAt = base::Time::FromUnixNano(1'714'550'400'123'456'789);
  Start();
  fleet::Status want = CleanedSample();
  // The raw byte is kept in the expected status as well, so EncodeStatus does the replacement on
  // both sides. The test checks that the server uses that encoding, not which character stands in
  // for the byte.
  want.Host = src->status.Host;
  want.StartedAt = src->status.StartedAt;
  EXPECT_EQ(Do("GET", "/api/status").body, fleet::EncodeStatus(want) + "\n");
}

TEST_F(API, StatusTextsShowTheRedactorsHomeAsATilde) {
  src->status.LANError = "cannot read /home/alice/.skeldrin/state.json";
  // The home folder is given outright and not taken from the environment, so the result does not
  // depend on who runs the test: /home/alice becomes ~ and the rest of the path stays.
  Start(Settings{kToken, {}}, {WithRedactor(std::make_shared<redact::Redactor>("/home/alice"))});
  EXPECT_EQ(Do("GET", "/api/status").JSON()["lanError"], "cannot read ~/.skeldrin/state.json");
  // Without one, the server knows no home folder.
  Start(Settings{kToken, {}});
  // The document belongs to a handler, and Start made a new one, so the answer rendered a moment
  // ago with the tilde cannot be reused here.
  EXPECT_EQ(Do("GET", "/api/status").JSON()["lanError"],
            "cannot read /home/alice/.skeldrin/state.json");
}

TEST_F(API, ShortAdminTokensAreNotReplaced) {
  // A token under 8 characters would wipe ordinary words out of the texts.
  src->status.LANError = "the word abc stays";
  // "abc" has 3 characters. Were it replaced all the same, the text would read "the word
  // [REDACTED] stays".
  Start(Settings{"abc", {}});
  EXPECT_EQ(Do("GET", "/api/status").JSON()["lanError"], "the word abc stays");
}

TEST_F(API, StatusWithoutTargetsHasAnEmptyList) {
  Start(std::nullopt);
  auto doc = Do("GET", "/api/status").JSON();
  // Asked first because operator[] on a JSON object that is not const adds a missing key with the
  // value null. Readers of the document get an empty list to loop over, neither null nor a missing
  // key.
  ASSERT_TRUE(doc.contains("targets"));
  EXPECT_EQ(doc["targets"], nlohmann::json::array());
}

TEST_F(API, StatusIsReusedBrieflyAndRebuiltAfterAChangeMadeHere) {
  // The test writes the time while serving threads read it, hence the atomic. The clock captures
  // the shared pointer by value, so it remains valid for as long as the handler holds it.
  auto ms = std::make_shared<std::atomic<int64_t>>(0);
  auto clock = [ms] { return base::SteadyTime(std::chrono::milliseconds(ms->load())); };
  auto setHost = [&](const std::string& host) {
    std::lock_guard lock(src->mu);
    src->status.Host = host;
  };
  auto statuses = [&] {
    std::lock_guard lock(src->mu);
    return src->statuses;
  };
  setHost("one");
  Start(Settings{kToken, {}}, {WithClock(clock)});
  // The first read comes at clock value 0 and still has to render: a handler without a document
  // must not take its initial state for a fresh one.
  auto first = Do("GET", "/api/status");
  EXPECT_EQ(first.JSON()["host"], "one");

  setHost("two");
  // The document was rendered at 0, so at 99 it is 99 ms old and still reused although the host
  // has changed. At 100 it has reached the limit and is rendered again, which the second call to
  // the source confirms.
  ms->store(99);
  auto again = Do("GET", "/api/status");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("Cache-Control"), "no-store");
  EXPECT_EQ(again.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(statuses(), 1);
  ms->store(100);
  EXPECT_EQ(Do("GET", "/api/status").JSON()["host"], "two");
  EXPECT_EQ(statuses(), 2);

  // Whoever changes the fleet through the API sees the change on the next read, failed or not.
  src->resumeResult = base::Fail(base::Error("save drain state: disk full"));
  const Headers app = {{"X-Skeldrin-Request", "app"}};
  for (const std::string target : {"/api/drain", "/api/resume", "/api/slots/sk-web-1/recycle"}) {
    SCOPED_TRACE(target);
    // The clock stays at 100 throughout this loop, so age cannot explain a new document. Seeing
    // the new host proves that the POST itself discarded the old one.
    setHost(target);
    // The answer is ignored on purpose: the resume fails here. A failed change may have taken
    // effect in part, so it must discard the document as well.
    Do("POST", target, app);
    EXPECT_EQ(Do("GET", "/api/status").JSON()["host"], target);
  }
}

// Reads one response with a Content-Length from fd (only its head when it answers HEAD): its bytes
// as they came, "" when the connection ended first.
std::string ReadOne(int fd, bool headOnly = false) {
  std::string out;
  char buf[16384];
  while (true) {
    // A read may end anywhere, even within the head, so everything received so far is searched
    // again until the blank line that ends the head is there.
    if (size_t end = out.find("\r\n\r\n"); end != std::string::npos) {
      auto res = testutil::ParseRaw(out);
      // The head's length including its 4-byte blank line, plus the body: with the blank line at
      // 200 and a Content-Length of 50, 254 bytes are awaited. The header must be present, as
      // std::stoul throws on an empty text. An answer to HEAD announces a length but sends no
      // body, so waiting for one would block.
      size_t want = end + 4 + (headOnly ? 0 : std::stoul(res.Header("Content-Length")));
      // Bytes beyond the first response are dropped with the buffer, so a caller must have just
      // one request outstanding on the connection.
      if (out.size() >= want) return out.substr(0, want);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    out.append(buf, static_cast<size_t>(n));
  }
}

// The status goes out as bytes built once for its document: the same document gives the same
// bytes, on a kept connection and on a new one; a new document gives new bytes with its own
// length; and a request that ends its connection gets the form that says so.
TEST_F(API, StatusResponsesFollowTheDocument) {
  auto ms = std::make_shared<std::atomic<int64_t>>(0);
  auto clock = [ms] { return base::SteadyTime(std::chrono::milliseconds(ms->load())); };
  src->status.Host = "one";
  Start(Settings{kToken, {}}, {WithClock(clock)});
  const std::string host = "Host: 127.0.0.1:" + Port() + "\r\n";
  const std::string get = "GET /api/status HTTP/1.1\r\n" + host + "\r\n";
  // A plain socket gives the response exactly as sent. The comparisons below are of whole
  // responses, heads included, which a client library would have parsed already.
  const int fd = srv->Dial();
  ASSERT_GE(fd, 0);
  auto ask = [](int conn, const std::string& req) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed check here; without it the
    // SIGPIPE signal would end the whole test program.
    EXPECT_EQ(::send(conn, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    return ReadOne(conn, req.starts_with("HEAD "));
  };
  const std::string first = ask(fd, get);
  EXPECT_EQ(ask(fd, get), first);
  const Response one = testutil::ParseRaw(first);
  EXPECT_EQ(one.JSON()["host"], "one");
  ExpectSecurityHeaders(one);

  // Long enough to change the length of the body for certain, so a head left over from the first
  // document would show a wrong Content-Length.
  const std::string longer(300, 'h');
  {
    std::lock_guard lock(src->mu);
    src->status.Host = longer;
  }
  ms->store(100);
  const std::string renewed = ask(fd, get);
  const Response two = testutil::ParseRaw(renewed);
  EXPECT_EQ(two.JSON()["host"], longer);
  EXPECT_EQ(two.Header("Content-Length"), std::to_string(two.body.size()));
  // Only the length tells the two heads apart.
  auto withoutLength = [](Response r) {
    // The response is passed by value, so removing the header leaves the caller's copy whole for
    // the checks that follow.
    r.headers.erase("Content-Length");
    return r.headers;
  };
  EXPECT_EQ(withoutLength(two), withoutLength(one));
  EXPECT_EQ(two.Header("Connection"), "");

  const std::string closing =
      ask(fd, "GET /api/status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  const Response last = testutil::ParseRaw(closing);
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_FALSE(last.HasHeader("Keep-Alive"));
  // The clock still reads 100, so the same document is served and just the head differs. Bytes
  // built for a kept connection must not be used here, since they would not tell the client that
  // it ends.
  EXPECT_EQ(last.body, two.body);
  char b;
  // A result of 0 means that the server closed the connection in an orderly way and sent nothing
  // after the response.
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  ::close(fd);

  const int again = srv->Dial();
  ASSERT_GE(again, 0);
  EXPECT_EQ(ask(again, get), renewed);
  const Response head =
      testutil::ParseRaw(ask(again, "HEAD /api/status HTTP/1.1\r\n" + host + "\r\n"));
  ::close(again);
  EXPECT_EQ(head.status, 200);
  // The length of the body that a GET would have brought, as HTTP expects of an answer to HEAD.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(two.body.size()));
}

TEST_F(API, StatusAnswersWithTheLastDocumentWhileANewOneIsSlow) {
  // A rebuild that waits on a slow source (the LAN lookups behind it) holds up only the request
  // that makes it.
  auto ms = std::make_shared<std::atomic<int64_t>>(0);
  auto clock = [ms] { return base::SteadyTime(std::chrono::milliseconds(ms->load())); };
  src->status.Host = "one";
  Start(Settings{kToken, {}}, {WithClock(clock)});
  EXPECT_EQ(Do("GET", "/api/status").JSON()["host"], "one");

  // At 500 ms the document from time 0 is well past its 100 ms, so the next request has to render.
  // The clock then stands still, so what decides is who renders and not the age.
  ms->store(500);
  {
    std::lock_guard lock(src->mu);
    src->status.Host = "two";
  }
  src->Hold();
  auto slow = std::async(std::launch::async, [&] { return Do("GET", "/api/status"); });
  // Makes sure that the first request is already rendering when the second one is sent. Otherwise
  // the second could become the one that renders, and would block.
  src->WaitBlocked();
  auto quick = std::async(std::launch::async, [&] { return Do("GET", "/api/status"); });
  // The result is stored and checked after Release, since a failed assertion at this point would
  // leave both requests blocked and the test hanging. The 60 seconds are a generous bound for slow
  // machines; a working server answers at once.
  bool prompt = quick.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  src->Release();
  EXPECT_TRUE(prompt);
  EXPECT_EQ(quick.get().JSON()["host"], "one");
  EXPECT_EQ(slow.get().JSON()["host"], "two");
  // The slow rebuild is what later readers get.
  EXPECT_EQ(Do("GET", "/api/status").JSON()["host"], "two");
}

TEST_F(API, DrainAndResume) {
  Start();
  const Headers app = {{"X-Skeldrin-Request", "app"}};
  auto res = Do("POST", "/api/drain", app);
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, "{\"ok\":true,\"mode\":\"draining\"}\n");
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  // Unlike the status and the errors, a successful POST carries no Cache-Control.
  EXPECT_EQ(res.Header("Cache-Control"), "");

  src->drainResult = fleet::Mode::Drained;
  EXPECT_EQ(Do("POST", "/api/drain", app).body, "{\"ok\":true,\"mode\":\"drained\"}\n");

  // Query parameters that the route does not know are ignored, not refused.
  res = Do("POST", "/api/resume?ignored=1", app);
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, "{\"ok\":true,\"mode\":\"active\"}\n");
  EXPECT_EQ(src->drains, 2);
  EXPECT_EQ(src->resumes, 1);

  auto drained = logs.WithMsg("drain requested");
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0]["mode"], "draining");
  // The client's port is chosen by the system, so just the address in front of it can be compared.
  EXPECT_TRUE(drained[0]["remote"].get<std::string>().starts_with("127.0.0.1:"));
  ASSERT_EQ(logs.WithMsg("resume requested").size(), 1u);

  src->drainResult = base::Fail(base::Error("save drain state: disk full"));
  // The caller gets the supervisor's own reason behind "drain failed: ", so someone at the command
  // line sees that the disk is full without reading the log.
  ExpectJSONError(Do("POST", "/api/drain", app), 500, "drain failed: save drain state: disk full");
  ASSERT_EQ(logs.WithMsg("drain failed").size(), 1u);
  EXPECT_EQ(logs.WithMsg("drain failed")[0]["level"], "ERROR");

  src->resumeResult = base::Fail(base::Error("save drain state: disk full"));
  ExpectJSONError(Do("POST", "/api/resume", app), 500,
                  "resume failed: save drain state: disk full");
  ASSERT_EQ(logs.WithMsg("resume failed").size(), 1u);
}

TEST_F(API, WrongMethodsAndUnknownAPIPaths) {
  Start();
  struct Case {
    std::string method, target;
    int status;
    std::string error;
    std::string allow;
  };
  // The routes that change the fleet answer another method with 405, a hint and an Allow header.
  // Anything else under /api/, such as POST /api/status, falls through to the 404 for unknown
  // endpoints. That message shows the decoded path: x%20y becomes "x y".
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/drain", 405, "use POST to drain the fleet", "POST"},
           {"PUT", "/api/resume", 405, "use POST to resume the fleet", "POST"},
           {"GET", "/api/slots/sk-1/recycle", 405, "use POST to recycle a slot", "POST"},
           {"POST", "/api/status", 404, "no such API endpoint: POST /api/status", ""},
           {"GET", "/api/nothing", 404, "no such API endpoint: GET /api/nothing", ""},
           {"GET", "/api/x%20y", 404, "no such API endpoint: GET /api/x y", ""},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The marker satisfies the admin guard, so a refusal here comes from the method or the path
    // and not from a missing permission.
    auto res = Do(c.method, c.target, {{"X-Skeldrin-Request", "cli"}});
    ExpectJSONError(res, c.status, c.error);
    EXPECT_EQ(res.Header("Allow"), c.allow);
  }
  EXPECT_EQ(src->drains + src->resumes, 0);
  EXPECT_TRUE(src->recycles.empty());
}

TEST_F(API, RecycleForceValues) {
  Start();
  struct Case {
    std::string query;
    std::optional<bool> force;  // nullopt: refused without calling the supervisor
  };
  // A missing or empty value means no force, and the first of several values counts. Spelling is
  // strict: TRUE, yes and 2 are refused rather than read as false, so a caller who meant to force
  // a recycle learns that it was not understood.
  for (const Case& c : std::vector<Case>{
           {"", false},
           {"?force=", false},
           {"?force=0", false},
           {"?force=false", false},
           {"?force=1", true},
           {"?force=true", true},
           {"?force=1&force=0", true},
           {"?other=1", false},
           {"?force=yes", std::nullopt},
           {"?force=TRUE", std::nullopt},
           {"?force=2", std::nullopt},
       }) {
    SCOPED_TRACE(c.query);
    // Cleared for each case so that the list holds this request's call alone, or stays empty when
    // the value is refused.
    src->recycles.clear();
    auto res = Do("POST", "/api/slots/sk-web-1/recycle" + c.query, {{"X-Skeldrin-Request", "app"}});
    if (c.force) {
      EXPECT_EQ(res.status, 202);
      EXPECT_EQ(res.body, "{\"ok\":true}\n");
      ASSERT_EQ(src->recycles.size(), 1u);
      EXPECT_EQ(src->recycles[0], std::make_pair(std::string("sk-web-1"), *c.force));
    } else {
      ExpectJSONError(res, 400, "force must be 0/1 or true/false");
      EXPECT_TRUE(src->recycles.empty());
    }
  }
  auto logged = logs.WithMsg("slot recycle requested");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0]["slot"], "sk-web-1");
  EXPECT_EQ(logged[0]["force"], false);
  EXPECT_TRUE(logged[0].contains("remote"));
}

TEST_F(API, RecycleErrorsMapToStatuses) {
  Start();
  const Headers app = {{"X-Skeldrin-Request", "app"}};
  struct Case {
    base::Error err;
    int status;
    std::string message;
  };
  // The errors arrive wrapped once or twice, so the handler has to look for the known error inside
  // the chain and not compare the outermost one. For an unknown slot it adds the name from the
  // path: "recycle ghost: unknown slot" becomes "recycle ghost: unknown slot: ghost". An error it
  // does not know becomes a 500 with "recycle failed: " in front.
  for (const Case& c : std::vector<Case>{
           {base::Errorf("recycle {}: {}", "ghost", fleet::ErrUnknownSlot), 404,
            "recycle ghost: unknown slot: ghost"},
           {base::Wrap(base::Wrap(fleet::ErrSlotBusy, "slot ghost"), "recycle"), 409,
            "recycle: slot ghost: slot is running a job; retry with force=1 to kill it anyway"},
           {base::Wrap(fleet::ErrSlotProvisioning, "slot ghost"), 409,
            "slot ghost: slot is provisioning; there is no runner to recycle yet, try again "
            "shortly"},
           {base::Error("stop runner: no such process"), 500,
            "recycle failed: stop runner: no such process"},
       }) {
    SCOPED_TRACE(c.message);
    src->recycleResult = base::Fail(c.err);
    ExpectJSONError(Do("POST", "/api/slots/ghost/recycle", app), c.status, c.message);
  }
  auto failed = logs.WithMsg("recycle failed");
  // One record for four failures: the 404 and both 409 answers are ordinary outcomes for a caller,
  // and just the unexpected error is logged as a failure.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["slot"], "ghost");
  EXPECT_EQ(failed[0]["force"], false);
  EXPECT_EQ(failed[0]["err"], "stop runner: no such process");

  // A busy slot is recycled anyway when forced.
  src->recycleResult = base::Fail(base::Wrap(fleet::ErrSlotBusy, "slot ghost"));
  // The source now refuses a plain recycle and accepts a forced one, so the 202 below proves that
  // the force value reached it.
  src->forceResult = base::Status{};
  EXPECT_EQ(Do("POST", "/api/slots/ghost/recycle", app).status, 409);
  auto res = Do("POST", "/api/slots/ghost/recycle?force=1", app);
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
}

TEST_F(API, RecycleNameIsTheDecodedSegment) {
  Start();
  src->recycleResult = base::Fail(base::Wrap(fleet::ErrUnknownSlot, "recycle"));
  // The path must be split into segments before it is decoded. Decoding first would turn %2F into
  // a slash, giving one segment too many for the route to match.
  auto res = Do("POST", "/api/slots/sk%2Fweb%201/recycle", {{"X-Skeldrin-Request", "app"}});
  ExpectJSONError(res, 404, "recycle: unknown slot: sk/web 1");
  ASSERT_EQ(src->recycles.size(), 1u);
  EXPECT_EQ(src->recycles[0].first, "sk/web 1");
}

// One request to a guarded route: who sends it, with which headers, and the exact text of the 403
// if it is refused.
struct GuardCase {
  std::string name;
  std::string peer;  // "" for the real loopback peer
  Headers headers;
  std::string refusal;  // "" when the request passes
};

// Runs the same cases against any guarded route: post sends the request and calls reads how often
// the fleet was asked. Checking the count as well as the answer catches a guard that refuses only
// after the change was made.
void RunGuardCases(API* t, const std::vector<GuardCase>& cases,
                   const std::function<Response(const Headers&)>& post,
                   const std::function<int()>& calls) {
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = c.headers;
    if (!c.peer.empty()) h.emplace_back("X-Test-Peer", c.peer);
    // The cases share one server and source, so the count is compared with its value before this
    // request and not with a fixed number.
    int before = calls();
    auto res = post(h);
    if (c.refusal.empty()) {
      EXPECT_EQ(res.status, 202) << res.body;
      EXPECT_EQ(calls(), before + 1);
    } else {
      ExpectJSONError(res, 403, c.refusal);
      EXPECT_EQ(calls(), before);
    }
  }
  (void)t;
}

// The refusal for a request from this machine that brings neither the marker nor the right token.
const std::string kMissing =
    "missing X-Skeldrin-Request header: mutating requests must send it (any value) or an "
    "Authorization: Bearer admin token";
// The refusal for another machine when a token is configured. Sending the marker does not help
// there.
const std::string kNeedToken =
    "this action requires a request from this machine (loopback) or a valid admin token in the "
    "Authorization: Bearer header";
// The refusal for another machine when no token is configured: it explains how to create one,
// since no header could let the request pass.
const std::string kNoToken =
    "this action requires a request from this machine (loopback); run `skeldrin admin-token` on "
    "that computer to allow LAN clients";

TEST_F(API, AdminGuardWithATokenConfigured) {
  Start();
  const std::string p = Port();
  std::vector<GuardCase> cases = {
      {"loopback with marker", "", {{"X-Skeldrin-Request", "app"}}, ""},
      {"loopback without marker", "", {}, kMissing},
      {"loopback with empty marker", "", {{"X-Skeldrin-Request", ""}}, kMissing},
      // From this machine only the marker or the admin token lets a change through: a browser
      // may attach remembered credentials to any page's request.
      {"loopback with a wrong token", "", {{"Authorization", "Bearer wrong"}}, kMissing},
      {"loopback with an empty bearer", "", {{"Authorization", "Bearer "}}, kMissing},
      {"loopback with basic credentials", "", {{"Authorization", "Basic dTpw"}}, kMissing},
      {"loopback with the token", "", {{"Authorization", "Bearer " + kToken}}, ""},
      {"loopback with marker and a wrong token",
       "",
       {{"X-Skeldrin-Request", "cli"}, {"Authorization", "Bearer wrong"}},
       ""},
      {"IPv4 loopback in IPv6 form",
       "[::ffff:127.0.0.1]:5000",
       {{"X-Skeldrin-Request", "cli"}},
       ""},
      {"IPv6 loopback", "[::1]:5000", {{"X-Skeldrin-Request", "cli"}}, ""},
      {"LAN with marker only", kLAN, {{"X-Skeldrin-Request", "dashboard"}}, kNeedToken},
      {"LAN with token", kLAN, {{"Authorization", "Bearer " + kToken}}, ""},
      {"LAN with blanks around the token",
       kLAN,
       {{"Authorization", "Bearer   " + kToken + "  "}},
       ""},
      {"LAN with lower-case bearer", kLAN, {{"Authorization", "bearer " + kToken}}, ""},
      {"LAN with upper-case bearer", kLAN, {{"Authorization", "BEARER " + kToken}}, ""},
      {"LAN with a wrong token", kLAN, {{"Authorization", "Bearer " + kToken + "x"}}, kNeedToken},
      {"same-site fetch",
       "",
       {{"X-Skeldrin-Request", "app"}, {"Sec-Fetch-Site", "same-site"}},
       "cross-origin request rejected (Sec-Fetch-Site: same-site)"},
      {"same-origin fetch",
       "",
       {{"X-Skeldrin-Request", "app"}, {"Sec-Fetch-Site", "same-origin"}},
       ""},
      {"other site with a valid token",
       kLAN,
       {{"Authorization", "Bearer " + kToken}, {"Origin", "http://evil.example"}},
       "cross-origin request rejected: Origin evil.example does not match host 127.0.0.1:" + p},
      {"null origin",
       "",
       {{"X-Skeldrin-Request", "dashboard"}, {"Origin", "null"}},
       "cross-origin request rejected: bad Origin \"null\""},
      {"origin of another loopback name",
       "",
       {{"X-Skeldrin-Request", "dashboard"}, {"Origin", "http://localhost:" + p}},
       "cross-origin request rejected: Origin localhost:" + p +
           " does not match host 127.0.0.1:" + p},
      {"origin differing in case only",
       "",
       {{"X-Skeldrin-Request", "dashboard"},
        {"Origin", "http://LOCALHOST:" + p},
        {"Host", "localhost:" + p}},
       ""},
  };
  RunGuardCases(
      this, cases, [&](const Headers& h) { return Do("POST", "/api/drain", h); },
      [&] { return src->drains; });
  // The same guard stands before resume and recycle.
  std::vector<GuardCase> some;
  // Picks cases by name: passing and refused requests, from this machine and from the LAN. The
  // case without the marker, the wrong token, the LAN marker and the LAN token are enough to tell
  // whether a route has the guard at all.
  for (const GuardCase& c : cases) {
    if (c.name == "loopback without marker" || c.name == "loopback with a wrong token" ||
        c.name == "LAN with marker only" || c.name == "LAN with token")
      some.push_back(c);
  }
  // Renaming a case in the table would silently drop it from this selection; the count makes that
  // fail.
  ASSERT_EQ(some.size(), 4u);
  RunGuardCases(
      this, some, [&](const Headers& h) { return Do("POST", "/api/resume", h); },
      [&] { return src->resumes; });
  RunGuardCases(
      this, some, [&](const Headers& h) { return Do("POST", "/api/slots/sk-1/recycle", h); },
      [&] { return static_cast<int>(src->recycles.size()); });
}

TEST_F(API, AdminGuardWithoutAToken) {
  // The configured token is empty here. The case with "Bearer " shows that an empty token sent by
  // another machine must not count as equal to it, or every LAN client could change the fleet.
  Start(Settings{});
  RunGuardCases(
      this,
      {
          {"loopback with marker", "", {{"X-Skeldrin-Request", "app"}}, ""},
          {"LAN with marker", kLAN, {{"X-Skeldrin-Request", "dashboard"}}, kNoToken},
          {"LAN with some bearer", kLAN, {{"Authorization", "Bearer "}}, kNoToken},
      },
      [&](const Headers& h) { return Do("POST", "/api/drain", h); }, [&] { return src->drains; });
}

TEST_F(API, ReadingNeedsNoAdmin) {
  Start();
  // The Host has to be one that the allow-list knows, here the LAN address from FakeSources. The
  // Host check applies to reads as well; the admin guard does not.
  auto res = Do("GET", "/api/status", {{"X-Test-Peer", kLAN}, {"Host", "192.168.1.20:" + Port()}});
  EXPECT_EQ(res.status, 200);
}

TEST_F(API, RequestLogHasOneRecordPerRequest) {
  Start();
  Do("GET", "/healthz?verbose=1");
  Do("GET", "/api/x%20y");
  Do("GET", "/healthz", {{"Host", "evil.example"}});
  Do("POST", "/api/drain", {{"X-Skeldrin-Request", "app"}, {"X-Test-Peer", kLAN}});
  Do("GET", "/static");
  // Waits for the records, because each one holds the request's duration and so is written when
  // handling ends, by which time the client may already have its answer.
  auto records = logs.WaitWithMsg("http request", 5);
  ASSERT_EQ(records.size(), 5u);
  struct Want {
    std::string method, path;
    int status;
  };
  // The path is logged decoded and without its query, so "?verbose=1" is missing from the first
  // entry. Refused and redirected requests are logged like served ones.
  std::vector<Want> want = {{"GET", "/healthz", 200},
                            {"GET", "/api/x y", 404},
                            {"GET", "/healthz", 421},
                            {"POST", "/api/drain", 403},
                            {"GET", "/static", 301}};
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& r = records[i];
    EXPECT_EQ(r["level"], "INFO");
    EXPECT_EQ(r["method"], want[i].method);
    EXPECT_EQ(r["path"], want[i].path);
    EXPECT_EQ(r["status"], want[i].status);
    EXPECT_TRUE(r["duration"].is_string());
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it)
      keys.push_back(it.key());
    // The exact list proves that nothing else of the request, such as its headers, gets into the
    // log. The order is not alphabetical, so it can be checked just because the parsed record
    // keeps its fields as written; a plain nlohmann::json would sort them.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "method", "path", "status",
                                              "duration", "remote"}));
  }
  EXPECT_TRUE(records[0]["remote"].get<std::string>().starts_with("127.0.0.1:"));
  // Comes from X-Test-Peer, which the fixture applies before the request log runs.
  EXPECT_EQ(records[3]["remote"], kLAN);
}

TEST_F(API, HandlerFailureBecomesA500) {
  src->throwOnStatus = true;
  Start();
  auto res = Do("GET", "/api/status");
  // The client gets a general text. What was thrown, "status exploded", goes to the log alone,
  // together with the stack.
  ExpectJSONError(res, 500, "internal server error");
  ExpectSecurityHeaders(res);
  auto panics = logs.WithMsg("panic in HTTP handler");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["level"], "ERROR");
  EXPECT_EQ(panics[0]["method"], "GET");
  EXPECT_EQ(panics[0]["path"], "/api/status");
  EXPECT_EQ(panics[0]["panic"], "status exploded");
  EXPECT_FALSE(panics[0]["stack"].get<std::string>().empty());
  auto requests = logs.WaitWithMsg("http request", 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], 500);
  // The server keeps serving.
  src->throwOnStatus = false;
  // Also shows that a failed render does not stand in the way of the next one: the handler has no
  // document yet and must be able to build it.
  EXPECT_EQ(Do("GET", "/api/status").status, 200);
}

TEST_F(API, ShutdownLetsTheRunningRequestFinish) {
  src->status.Host = "mac";
  Start();
  src->Hold();
  auto inFlight = std::async(std::launch::async, [&] { return Do("GET", "/api/status"); });
  src->WaitBlocked();

  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  // The held request cannot finish within 50 ms, so this call has to give up with the deadline
  // error. Giving up must not cut off the request, which completes further down.
  auto st = srv->Server().Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded));
  cancel();

  // No new connections while the last request finishes.
  httplib::Client late("127.0.0.1", srv->Port());
  // A request that got no response converts to false, here because the server has stopped
  // accepting connections.
  EXPECT_FALSE(late.Get("/healthz"));

  // Runs in its own thread because it has no deadline and blocks until the request is done, which
  // needs the Release below.
  auto done = std::async(std::launch::async,
                         [&] { return srv->Server().Shutdown(base::Context::Background()); });
  src->Release();
  EXPECT_TRUE(done.get().has_value());
  auto res = inFlight.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.JSON()["host"], "mac");
  srv.reset();  // joins the serving thread
  // The serving thread has ended, so the record is there without waiting. A single one also
  // confirms that the late request never reached the handler.
  EXPECT_EQ(logs.WithMsg("http request").size(), 1u);
}

}  // namespace
}  // namespace skeldrin::server
