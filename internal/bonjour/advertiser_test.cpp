/*
 * Runs the advertiser against a shell script that stands in for dns-sd, on a real thread and with
 * real processes. The script logs its arguments and process ID to files, and each test supplies
 * the rest of its behaviour. The fixture feeds in the LAN address, records the back-off attempts
 * and collects events, so a test changes the inputs, waits for an event or a number of runs, then
 * compares. Waits and polls last an hour unless a test shortens them, which keeps unwanted retries
 * out of the results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/bonjour/bonjour.h"
#include "internal/bonjour/testutil.h"

namespace skeldrin::bonjour {
namespace {

using namespace testing;
using fleet::EventKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::SizeIs;

// The fake registration tool: logs its arguments, then runs a test's body with these helpers.
constexpr std::string_view kPrologue = R"(svc="$2"; host="$6"
printf '%s|' "$@" >> "$RUNS"; echo >> "$RUNS"
n=$(($(wc -l < "$RUNS")))
echo $$ > "$PIDFILE"
echo "Registering Service $svc._http._tcp.local host $host port $5"
registered() {
  echo "12:00:00.002  Got a reply for record $host: Name now registered and active"
  echo "12:00:00.003  Got a reply for service $svc._http._tcp.local.: Name now registered and active"
}
inuse() { echo "12:00:00.002  Got a reply for record $host: Name in use, please choose another"; }
hold() { exec sleep 600; }
)";

// The address, its error and the recorded attempts are used by both the test and the advertiser's
// thread, so their accessors and the callbacks take mu_.
class AdvertiserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("SKELDRIN_DNSSD")) oldTool_ = old;
  }

  // The thread is joined before the environment is touched and before the members its callbacks
  // use are destroyed.
  void TearDown() override {
    stop();
    if (oldTool_) {
      ::setenv("SKELDRIN_DNSSD", oldTool_->c_str(), 1);
    } else {
      ::unsetenv("SKELDRIN_DNSSD");
    }
  }

  // Installs the fake as the tool that SKELDRIN_DNSSD names.
  void tool(const std::string& body) {
    // The two paths are put in front as shell variables because the prologue writes to both. The
    // runs file is appended to, so it keeps growing when a test installs a second script.
    std::string script = "RUNS='" + (dir_ / "runs").string() + "'\nPIDFILE='" +
                         (dir_ / "pid").string() + "'\n" + std::string(kPrologue) + body + "\n";
    writeScript(dir_ / "dns-sd", script);
    ::setenv("SKELDRIN_DNSSD", (dir_ / "dns-sd").c_str(), 1);
  }

  // Clears the error as well, since the PrimaryIP callback reports an error ahead of any address.
  void setIP(std::string ip) {
    std::lock_guard lock(mu_);
    ip_ = std::move(ip);
    ipErr_.clear();
  }
  void setIPError(std::string err) {
    std::lock_guard lock(mu_);
    ipErr_ = std::move(err);
  }
  std::vector<int> backoffs() const {
    std::lock_guard lock(mu_);
    return backoffs_;
  }

  // With the default hour for both back-off and polling, a test sees one attempt and no address
  // check. Tests of retries or address changes pass or set a few milliseconds instead.
  Options options(base::Duration backoff = std::chrono::hours(1)) {
    Options o;
    o.Base = "b";
    o.Port = 8825;
    o.ServiceName = "Skeldrin (box)";
    o.Run = ExecRunner(ToolPath());
    o.PrimaryIP = [this]() -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      if (!ipErr_.empty()) return std::unexpected(base::Error(ipErr_));
      return ip_;
    };
    o.PollEvery = std::chrono::hours(1);
    // Records the attempt number it is asked about, which shows how Run counts, and returns a
    // fixed wait whatever the number.
    o.Backoff = [this, backoff](int attempt) {
      std::lock_guard lock(mu_);
      backoffs_.push_back(attempt);
      return backoff;
    };
    o.OnEvent = [this](EventKind k, const std::string& m) { events_.Add(k, m); };
    o.Log = base::Logger::Discard();
    return o;
  }

  // Replaces adv_, so an earlier run must have been ended with stop() first; its thread would
  // otherwise use a destroyed Advertiser.
  void start(Options o) {
    adv_ = New(std::move(o));
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    runner_ = std::jthread([this, ctx] {
      auto st = adv_->Run(ctx);
      EXPECT_TRUE(st);
    });
  }

  // May be called twice, as TearDown repeats it after a test that has stopped already; by then the
  // thread is no longer joinable.
  void stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }

  std::vector<std::string> runs() const { return readLines(dir_ / "runs"); }
  // The host name each start of the tool was given.
  std::vector<std::string> hosts() const {
    std::vector<std::string> out;
    for (const auto& r : runs()) {
      std::vector<std::string> args;
      size_t at = 0;
      // Every argument in the log ends with a bar, so the loop collects the last one too. Index 5
      // is the host, after -P, the service name, the type, the domain and the port.
      for (size_t bar; (bar = r.find('|', at)) != std::string::npos; at = bar + 1) {
        args.push_back(r.substr(at, bar - at));
      }
      out.push_back(args.size() > 5 ? args[5] : "");
    }
    return out;
  }
  // hold replaces the shell through exec, which keeps the process ID, so the logged number still
  // belongs to the running tool.
  pid_t toolPID() const { return std::stoi(readText(dir_ / "pid")); }

  TempDir dir_;
  Events events_;
  std::unique_ptr<Advertiser> adv_;
  base::Context::CancelFunc cancel_;
  std::jthread runner_;
  mutable std::mutex mu_;
  std::string ip_ = "192.168.1.20";
  std::string ipErr_;
  std::vector<int> backoffs_;
  std::optional<std::string> oldTool_;
};

TEST_F(AdvertiserTest, RegistersTheHostAndStopsTheToolWhenCancelled) {
  tool("registered; hold");
  start(options());
  ASSERT_TRUE(events_.WaitFor(EventKind::Network,
                              "dashboard advertised at http://b.local:8825 at 192.168.1.20"))
      << events_.Dump();
  // The name is stored before the event is emitted, so it can be read without waiting once the
  // event has arrived.
  EXPECT_EQ(adv_->Name(), "b.local");
  EXPECT_EQ(adv_->Err(), "");
  EXPECT_THAT(runs(),
              ElementsAre("-P|Skeldrin (box)|_http._tcp|local|8825|b.local|192.168.1.20|path=/|"));
  // The service's own confirmation is no event of its own.
  EXPECT_EQ(events_.All().size(), 1u);

  // Read before stopping. Run returns only after registerName has waited for the process, so the
  // tool must be gone when stop() returns.
  pid_t pid = toolPID();
  stop();
  EXPECT_EQ(adv_->Name(), "");
  EXPECT_FALSE(alive(pid));
}

TEST_F(AdvertiserTest, ANameInUseMovesToTheNextCandidateAtOnce) {
  // The first two names are refused and the third is accepted, so one conflict follows directly on
  // another.
  tool(R"(case "$host" in b.local|b-2.local) inuse; hold;; esac; registered; hold)");
  start(options());
  ASSERT_TRUE(events_.WaitFor(EventKind::Network,
                              "dashboard advertised at http://b-3.local:8825 at 192.168.1.20"))
      << events_.Dump();
  // The second name in use belongs to the same series: its warning would say nothing new.
  EXPECT_THAT(events_.Of(EventKind::Warning),
              ElementsAre("b.local is already in use on this network (another computer running "
                          "Skeldrin?); trying b-2.local"));
  EXPECT_THAT(hosts(), ElementsAre("b.local", "b-2.local", "b-3.local"));
  // A conflict with candidates left moves on without a back-off and without an error.
  EXPECT_TRUE(backoffs().empty());
  EXPECT_TRUE(events_.Of(EventKind::Error).empty());
  EXPECT_EQ(adv_->Name(), "b-3.local");
}

TEST_F(AdvertiserTest, AfterTheNinthNameInUseItBacksOffAndStartsOver) {
  tool("inuse; hold");
  start(options(std::chrono::milliseconds(1)));
  const std::string want =
      "every name from b.local to b-9.local is in use on this network; set bonjourName in the "
      "config to a unique name";
  ASSERT_TRUE(events_.WaitFor(EventKind::Error, "bonjour: " + want)) << events_.Dump();
  // The tenth start is the first of the second round, which shows that the list begins again at
  // b.local.
  ASSERT_TRUE(eventually([&] { return hosts().size() >= 10; }));
  stop();
  auto h = hosts();
  EXPECT_THAT(std::vector<std::string>(h.begin(), h.begin() + 10),
              ElementsAre("b.local", "b-2.local", "b-3.local", "b-4.local", "b-5.local",
                          "b-6.local", "b-7.local", "b-8.local", "b-9.local", "b.local"));
  ASSERT_FALSE(backoffs().empty());
  // The whole round of nine conflicts counts as one attempt.
  EXPECT_EQ(backoffs().front(), 1);
  EXPECT_EQ(adv_->Err(), want);
  EXPECT_EQ(adv_->Name(), "");
}

// A name that is always in use is tried again after every back-off, for hours: the series posts
// its first warning and its failure once, keeps err current meanwhile, and tells once when a name
// is free again. A conflict after that begins a new series.
TEST_F(AdvertiserTest, ANameAlwaysInUseIsPostedOncePerSeries) {
  // The script looks for this file at each start, so the test can free or occupy the names without
  // installing another script.
  const fs::path free = dir_ / "free";
  tool("if [ -e '" + free.string() + "' ]; then registered; hold; fi; inuse; hold");
  auto o = options(std::chrono::milliseconds(1));
  // Short polling is needed for the later address change to be noticed.
  o.PollEvery = std::chrono::milliseconds(20);
  start(std::move(o));
  const std::string firstWarning =
      "b.local is already in use on this network (another computer running Skeldrin?); trying "
      "b-2.local";
  const std::string everyName =
      "every name from b.local to b-9.local is in use on this network; set bonjourName in the "
      "config to a unique name";
  // Four times MaxNames starts means several full rounds have failed, enough for a repeated event
  // to show up.
  ASSERT_TRUE(eventually([&] { return hosts().size() >= 4 * MaxNames; })) << events_.Dump();
  EXPECT_THAT(events_.All(), ElementsAre(Pair(EventKind::Warning, firstWarning),
                                         Pair(EventKind::Error, "bonjour: " + everyName)))
      << events_.Dump();
  EXPECT_EQ(adv_->Err(), everyName);

  ASSERT_TRUE(base::WriteFileAtomic(free, ""));
  // The name is set before its event is posted: wait for the event itself.
  ASSERT_TRUE(eventually([&] { return !events_.Of(EventKind::Network).empty(); }))
      << events_.Dump();
  // Which candidate is being tried when the file appears depends on timing, so the name is read
  // back instead of assumed.
  const std::string name = adv_->Name();
  EXPECT_THAT(events_.Of(EventKind::Network),
              ElementsAre("dashboard advertised again at http://" + name + ":8825 at 192.168.1.20"))
      << events_.Dump();
  EXPECT_EQ(adv_->Err(), "");

  // Another machine takes the name while it is registered anew for a new address.
  fs::remove(free);
  // Cleared before the address changes, so what is counted below belongs to the second series.
  events_.Clear();
  const size_t before = runs().size();
  setIP("192.168.1.21");
  // The new series begins at whichever name was registered, not always at b.local. Three times
  // MaxNames starts still carry it past the end of the list and through further rounds.
  ASSERT_TRUE(eventually([&] { return runs().size() >= before + 3 * MaxNames; })) << events_.Dump();
  EXPECT_THAT(events_.Of(EventKind::Warning), SizeIs(1)) << events_.Dump();
  EXPECT_THAT(events_.Of(EventKind::Error), ElementsAre("bonjour: " + everyName));
  EXPECT_EQ(adv_->Err(), everyName);
}

TEST_F(AdvertiserTest, FailuresAreRecordedAndRetriedAfterTheBackoff) {
  struct Case {
    std::string name, body, want;
    bool missingTool = false;
  };
  // The prologue prints this line before the body runs, so it is the last output of a tool that
  // says nothing more.
  const std::string banner =
      "Registering Service Skeldrin (box)._http._tcp.local host b.local port 8825";
  // The exit-status-3 case prints five lines with the banner. Only the newest three are quoted,
  // trimmed and with standard error included, hence "two | three | four".
  const Case cases[] = {
      {"the host record is refused", R"(echo "Got a reply for record $host: Bad state"; hold)",
       "advertise b.local: mDNSResponder rejected b.local: Bad state; retrying in 1h0m0s"},
      {"the service is refused after the host registered",
       R"(registered; echo "Got a reply for service $svc._http._tcp.local.: Not permitted"; hold)",
       "advertise b.local: mDNSResponder rejected Skeldrin (box)._http._tcp.local.: Not "
       "permitted; retrying in 1h0m0s"},
      {"the tool fails", "echo one; echo two; echo '  three  '; echo four >&2; exit 3",
       "advertise b.local: dns-sd exited: exit status 3 (last output: two | three | four); "
       "retrying in 1h0m0s"},
      {"the tool ends cleanly", "exit 0",
       "advertise b.local: dns-sd exited: exit status 0 (last output: " + banner +
           "); retrying in 1h0m0s"},
      {"the tool is killed", "kill -KILL $$",
       "advertise b.local: dns-sd exited: signal: killed (last output: " + banner +
           "); retrying in 1h0m0s"},
      {"the tool is missing", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool(c.body);
    std::string want = c.want;
    // The variable is pointed at a path that does not exist, so starting the process fails and
    // there is no output to quote.
    if (c.missingTool) {
      std::string missing = (dir_ / "missing").string();
      ::setenv("SKELDRIN_DNSSD", missing.c_str(), 1);
      want = "advertise b.local: start the DNS-SD helper: fork/exec " + missing +
             ": no such file or directory; retrying in 1h0m0s";
    }
    // Stops the wait below from matching an event of the previous case.
    events_.Clear();
    start(options());
    ASSERT_TRUE(events_.WaitFor(EventKind::Error, "bonjour: " + want)) << events_.Dump();
    EXPECT_EQ(adv_->Err(), want);
    // Run clears the name before it posts the failure, so this holds even for the case that had
    // registered first.
    EXPECT_EQ(adv_->Name(), "");
    stop();
  }
}

TEST_F(AdvertiserTest, TheAttemptCountSurvivesASuccess) {
  // Starts 1 to 3 fail, the fourth registers and then exits, and the fifth stays up. The pause
  // gives the fourth time to be seen as registered.
  tool(R"(case $n in 1|2|3) echo "fail $n"; exit 1;; 4) registered; sleep 0.3; exit 1;; esac
registered; hold)");
  start(options(std::chrono::milliseconds(1)));
  // The event count is part of the condition because the name is set slightly before its event is
  // posted.
  ASSERT_TRUE(eventually([&] {
    return runs().size() == 5 && adv_->Name() == "b.local" &&
           events_.Of(EventKind::Network).size() >= 2;
  })) << events_.Dump();
  // The failure after the success is attempt 4, not 1.
  EXPECT_THAT(backoffs(), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(events_.Of(EventKind::Network).size(), 2u);
  EXPECT_EQ(adv_->Err(), "");
}

TEST_F(AdvertiserTest, AnAddressChangeReregistersAndResetsTheAttemptCount) {
  // Starts 1 and 3 fail, so there is one failure before the address change and one after it.
  tool(R"(case $n in 1|3) exit 1;; esac; registered; hold)");
  setIP("10.0.0.1");
  auto o = options(std::chrono::milliseconds(1));
  o.PollEvery = std::chrono::milliseconds(30);
  start(std::move(o));
  // The first start failed, so the confirmation says advertising works again.
  ASSERT_TRUE(events_.WaitFor(EventKind::Network,
                              "dashboard advertised again at http://b.local:8825 at 10.0.0.1"))
      << events_.Dump();
  setIP("10.0.0.2");
  ASSERT_TRUE(events_.WaitFor(EventKind::Network,
                              "LAN address changed from 10.0.0.1 to 10.0.0.2; re-registering "
                              "b.local"));
  ASSERT_TRUE(events_.WaitFor(EventKind::Network,
                              "dashboard advertised again at http://b.local:8825 at 10.0.0.2"))
      << events_.Dump();
  // Without the reset on an address change the second entry would be 2.
  EXPECT_THAT(backoffs(), ElementsAre(1, 1));
  auto r = runs();
  ASSERT_EQ(r.size(), 4u);
  // The third start is the first after the change and already carries the new address, under the
  // same name.
  EXPECT_THAT(r[2], HasSubstr("|b.local|10.0.0.2|"));
}

TEST_F(AdvertiserTest, WithoutAnAddressItWaitsAndProbesAgain) {
  tool("registered; hold");
  setIPError("no route");
  auto o = options();
  // The retry after a failed probe waits PollEvery, so the hour-long back-off does not hold this
  // test up.
  o.PollEvery = std::chrono::milliseconds(30);
  start(std::move(o));
  ASSERT_TRUE(events_.WaitFor(EventKind::Error, "bonjour: cannot advertise b.local: no route"))
      << events_.Dump();
  EXPECT_EQ(adv_->Err(), "cannot advertise b.local: no route");
  // Without an address the tool is not started at all.
  EXPECT_TRUE(runs().empty());

  setIP("192.168.7.7");
  ASSERT_TRUE(events_.WaitFor(EventKind::Network,
                              "dashboard advertised again at http://b.local:8825 at 192.168.7.7"))
      << events_.Dump();
  EXPECT_EQ(adv_->Err(), "");
}

// A machine without a LAN address probes every PollEvery and a broken tool is retried after
// every back-off: each retry that fails the same way keeps err current but posts nothing, so the
// daemon's event log keeps its job events. A new failure text, and the same failure again after
// advertising worked, is posted.
TEST_F(AdvertiserTest, ARepeatedFailureIsPostedOnlyWhenItChanges) {
  tool("registered; hold");
  setIPError("no route");
  std::atomic<int> probes = 0;
  auto o = options(std::chrono::milliseconds(1));
  o.PollEvery = std::chrono::milliseconds(5);
  // The original callback is captured by value before the member is overwritten, so the wrapper
  // counts and then delegates instead of calling itself.
  o.PrimaryIP = [&probes, probe = o.PrimaryIP] {
    ++probes;
    return probe();
  };
  start(std::move(o));
  // A suppressed failure gives no event to wait for, so progress is measured in further probes
  // instead.
  const auto probedAgain = [&](int times) {
    const int from = probes;
    return eventually([&] { return probes >= from + times; });
  };
  ASSERT_TRUE(probedAgain(10));
  EXPECT_THAT(events_.Of(EventKind::Error),
              ElementsAre("bonjour: cannot advertise b.local: no route"));
  EXPECT_EQ(adv_->Err(), "cannot advertise b.local: no route");

  setIPError("network is down");
  ASSERT_TRUE(probedAgain(10));
  EXPECT_THAT(events_.Of(EventKind::Error),
              ElementsAre("bonjour: cannot advertise b.local: no route",
                          "bonjour: cannot advertise b.local: network is down"));
  EXPECT_EQ(adv_->Err(), "cannot advertise b.local: network is down");

  setIP("192.168.7.7");
  ASSERT_TRUE(events_.WaitFor(EventKind::Network,
                              "dashboard advertised again at http://b.local:8825 at 192.168.7.7"))
      << events_.Dump();
  EXPECT_THAT(events_.Of(EventKind::Network), SizeIs(1));
  events_.Clear();
  setIPError("no route");
  ASSERT_TRUE(probedAgain(10));
  // Losing the address gives two different texts: registerName reports the loss, then Run's own
  // probe fails on the next pass. Each is posted once, and the second matches the earliest
  // failure, which may be posted again because a registration came in between.
  EXPECT_THAT(events_.Of(EventKind::Error),
              ElementsAre("bonjour: advertise b.local: LAN address lost: no route; retrying in 1ms",
                          "bonjour: cannot advertise b.local: no route"))
      << events_.Dump();
  stop();

  // The tool fails at once, every time, the same way.
  tool("echo 'Daemon not running' >&2; exit 1");
  events_.Clear();
  setIP("192.168.7.7");
  // The log still holds the starts of the first script, so new ones are counted from here.
  const size_t before = runs().size();
  start(options(std::chrono::milliseconds(1)));
  ASSERT_TRUE(eventually([&] { return runs().size() >= before + 10; }));
  // Stopped before comparing, so no retry changes the events or the error meanwhile.
  stop();
  const std::string want =
      "advertise b.local: dns-sd exited: exit status 1 (last output: Registering Service Skeldrin "
      "(box)._http._tcp.local host b.local port 8825 | Daemon not running); retrying in 1ms";
  EXPECT_THAT(events_.Of(EventKind::Error), ElementsAre("bonjour: " + want)) << events_.Dump();
  EXPECT_EQ(adv_->Err(), want);
}

TEST_F(AdvertiserTest, LosingTheAddressEndsTheRegistration) {
  tool("registered; hold");
  auto o = options();
  o.PollEvery = std::chrono::milliseconds(30);
  start(std::move(o));
  ASSERT_TRUE(events_.WaitFor(EventKind::Network,
                              "dashboard advertised at http://b.local:8825 at 192.168.1.20"))
      << events_.Dump();
  pid_t pid = toolPID();
  setIPError("gone");
  ASSERT_TRUE(events_.WaitFor(
      EventKind::Error, "bonjour: advertise b.local: LAN address lost: gone; retrying in 1h0m0s"));
  EXPECT_EQ(adv_->Name(), "");
  // The failure is posted after registerName has collected the process, so the tool is already
  // gone when the event arrives.
  EXPECT_FALSE(alive(pid));
}

TEST_F(AdvertiserTest, ShutdownEndsAToolThatIgnoresTermWithinTheBound) {
  // The shell stays in its loop instead of using hold, because an exec would end the script. An
  // ignored signal is also ignored by the sleep it starts, so SIGTERM ends neither of them.
  tool("trap '' TERM; registered; while :; do sleep 1; done");
  start(options());
  ASSERT_TRUE(events_.WaitFor(EventKind::Network,
                              "dashboard advertised at http://b.local:8825 at 192.168.1.20"))
      << events_.Dump();
  pid_t pid = toolPID();
  // Measures cancellation and join together, which includes ending the tool and draining its
  // output.
  auto t0 = std::chrono::steady_clock::now();
  stop();
  // serve waits 5 seconds for the advertiser; the tool gets 3 of them after SIGTERM.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(adv_->Name(), "");
  EXPECT_FALSE(alive(pid));
}

TEST_F(AdvertiserTest, WithoutACallbackEventsAreLogged) {
  tool(R"(case "$host" in b.local) inuse; hold;; esac; registered; hold)");
  std::mutex mu;
  std::vector<std::string> lines;
  auto o = options();
  // An empty callback sends events to the logger instead.
  o.OnEvent = nullptr;
  o.Log = base::Logger(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      },
      {});
  start(std::move(o));
  // Looks for level, message and component as one adjacent piece of the JSON line, so their order
  // counts as well as their values.
  auto logged = [&](const std::string& level, const std::string& msg) {
    return eventually([&] {
      std::lock_guard lock(mu);
      for (const auto& l : lines) {
        if (l.find("\"level\":\"" + level + "\",\"msg\":\"" + msg +
                   "\",\"component\":\"bonjour\"") != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  };
  EXPECT_TRUE(
      logged("WARN",
             "b.local is already in use on this network (another computer running Skeldrin?); "
             "trying b-2.local"));
  EXPECT_TRUE(logged("INFO", "dashboard advertised at http://b-2.local:8825 at 192.168.1.20"));
  // Shows that nothing reached the fixture's collector as well as the log.
  EXPECT_TRUE(events_.All().empty());
}

}  // namespace
}  // namespace skeldrin::bonjour
