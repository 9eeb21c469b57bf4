/*
 * Checks how listen addresses become dashboard URLs and how a serve run reports its LAN addresses,
 * against a scripted machine whose host name, address, registration tool and clock are functions
 * set by the test. The usual path is to build a lanInfo from a config and that machine, run its
 * advertiser on a second thread if the test needs one, then call fill and compare the URLs and the
 * error text. The two URL tables and the host source test read the real machine instead. The fakes
 * lock their state inside their callbacks, because the advertiser works on its own thread. They
 * are declared before what uses them, so that they are destroyed after it.
 */
#include "cmd/skeldrin/lan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testutil.h"

namespace skeldrin::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Works out the machine name apart from the code under test: "vm" gives "vm.local", while
// "vm.example.org" already has a dot and is kept. A failed or empty gethostname expects
// "localhost.local".
std::string thisMachine() {
  // The call is told of one byte less than the zeroed buffer holds, so the last byte stays zero
  // and even a name that was cut off ends properly.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost.local";
  std::string name = buf;
  return name.find('.') == std::string::npos ? name + ".local" : name;
}

TEST(LanURL, Table) {
  const std::string machine = thisMachine();
  struct Case {
    std::string listen;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8825", "http://127.0.0.1:8825"},
      {"0.0.0.0:8825", "http://" + machine + ":8825"},
      {":8825", "http://" + machine + ":8825"},
      {"[::]:8825", "http://" + machine + ":8825"},
      // Other spellings of the wildcards.
      {"[0::0]:8825", "http://" + machine + ":8825"},
      {"[0:0:0:0:0:0:0:0]:8825", "http://" + machine + ":8825"},
      {"[::ffff:0.0.0.0]:8825", "http://" + machine + ":8825"},
      {"0:8825", "http://" + machine + ":8825"},
      {"[::ffff:127.0.0.1]:8825", "http://[::ffff:127.0.0.1]:8825"},
      {"[::2]:8825", "http://[::2]:8825"},
      {"[::1]:8825", "http://[::1]:8825"},
      // Loopback however it is spelled: no network address is offered for it.
      {"127.1:8825", "http://127.1:8825"},
      {"0x7f000001:8825", "http://0x7f000001:8825"},
      {"[fe80::1]:80", "http://[fe80::1]:80"},
      {"localhost:9000", "http://localhost:9000"},
      {"192.168.1.20:8825", "http://192.168.1.20:8825"},
      {"8825", "http://8825"},  // no port to split off: used as it stands
      {"", "http://"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lanURL(c.listen), c.want) << c.listen;
  }
}

// Beside a machine name stands an address that opens on this machine without an mDNS resolver;
// an address that opens there already stands alone.
TEST(DashboardURLs, Table) {
  const std::string machine = thisMachine();
  const auto both = [&](const std::string& local) {
    return "http://" + machine + ":8825 on the local network, " + local + " on this computer";
  };
  struct Case {
    std::string listen;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:8825", both("http://127.0.0.1:8825")},
      {":8825", both("http://127.0.0.1:8825")},
      {"[::]:8825", both("http://[::1]:8825")},
      {"127.0.0.1:8825", "http://127.0.0.1:8825"},
      {"[::1]:8825", "http://[::1]:8825"},
      {"192.168.1.20:8825", "http://192.168.1.20:8825"},
      {"8825", "http://8825"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dashboardURLs(c.listen), c.want) << c.listen;
  }
}

// The values differ from machine to machine, so only their form is checked. The test needs a
// readable host name and an interface that holds 127.0.0.1.
TEST(SystemHostSources, ReadThisMachine) {
  server::HostSources src = systemHostSources();
  auto name = src.hostname();
  ASSERT_TRUE(name.has_value()) << name.error();
  EXPECT_FALSE(name->empty());
  auto local = src.localHostName();
  ASSERT_TRUE(local.has_value()) << local.error();
  // The local name is a single label. A dot would mean that a domain or ".local" was still
  // attached.
  EXPECT_EQ(local->find('.'), std::string::npos);
  auto addrs = src.interfaceAddrs();
  ASSERT_TRUE(addrs.has_value()) << addrs.error();
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1"), addrs->end());
  // Addresses come bare, without a prefix length such as "/24" or a zone such as "%eth0", so they
  // can be compared with a plain address as text.
  for (const auto& a : *addrs) {
    EXPECT_EQ(a.find('/'), std::string::npos) << a;
    EXPECT_EQ(a.find('%'), std::string::npos) << a;
  }
}

// A registration tool that answers every registration at once and runs until it is stopped.
class answeringTool : public bonjour::Process {
 public:
  // The reply is queued during construction, so it is there for the first read. Its text carries
  // the host it was started with, as a reply for that record would. Cancelling the context closes
  // the stream, which is how a reader learns that the tool has ended.
  answeringTool(const base::Context& ctx, const std::string& host)
      : stop_(ctx.Token(), [this] { lines_.Close(); }) {
    lines_.Push("12:00:00.002  Got a reply for record " + host +
                ": Name now registered and active");
  }
  fleet::LineStream& Lines() override { return lines_; }
  // There is no child process to wait for, so this returns at once with an empty error.
  base::Error Wait() override { return {}; }

 private:
  // Declared before stop_, because a context that is already cancelled runs the callback while
  // stop_ is being built. On destruction stop_ goes first and waits for a callback running on
  // another thread, so Close never meets a destroyed stream.
  fleet::LineStream lines_;
  std::stop_callback<std::function<void()>> stop_;
};

// The machine as the LAN information sees it, scripted by the test.
struct fakeMachine {
  // Taken by each scripted function below except toolPath, which returns a constant.
  std::mutex mu;
  base::Result<std::string> hostName = std::string("MyMac");
  base::Result<std::string> ip = std::string("192.168.1.20");
  // Lookups are counted before the result is returned, so failed ones count too.
  int hostLookups = 0;
  int ipLookups = 0;
  // This clock moves only through advance, which makes the age of a kept lookup exactly the time a
  // test has added.
  base::SteadyTime now = base::SteadyTime{} + std::chrono::hours(1);
  std::vector<std::vector<std::string>> toolRuns;
  std::string toolPath;

  // The functions keep a pointer to this object, so it must outlive the lanInfo built from them
  // and that object's advertiser. Results are read at call time, so a test can change hostName or
  // ip later and the next lookup sees it.
  lanSystem system() {
    lanSystem s;
    s.localHostName = [this]() -> base::Result<std::string> {
      std::lock_guard lock(mu);
      ++hostLookups;
      return hostName;
    };
    s.primaryIP = [this]() -> base::Result<std::string> {
      std::lock_guard lock(mu);
      ++ipLookups;
      return ip;
    };
    s.toolPath = [] { return std::string("/opt/fake/dns-sd"); };
    // There are two steps here: the outer function receives the tool's path once and records it,
    // and the function it returns starts one process for each argument list.
    s.runner = [this](std::string path) -> bonjour::Runner {
      {
        std::lock_guard lock(mu);
        toolPath = path;
      }
      return [this](const base::Context& ctx, const std::vector<std::string>& args)
                 -> base::Result<std::unique_ptr<bonjour::Process>> {
        std::lock_guard lock(mu);
        toolRuns.push_back(args);
        // Argument 5 is the host name being registered, as in "-P", service name, type, domain,
        // port, host, address, path. A shorter list makes at() throw instead of reading past the
        // end.
        return std::make_unique<answeringTool>(ctx, args.at(5));
      };
    };
    s.now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    return s;
  }
  void advance(base::Duration d) {
    std::lock_guard lock(mu);
    now += d;
  }
};

// Sets the listen address and leaves the other settings at their defaults. Advertising is on by
// default, so tests that do without it turn Bonjour off themselves.
config::Config configFor(std::string listen) {
  config::Config c;
  c.Listen = std::move(listen);
  return c;
}

// Runs the advertiser until it has registered a name (or until ready holds); stops it at the end
// of the test.
class runningAdvertiser {
 public:
  // Needs a lanInfo that has an advertiser and that outlives this object, since the thread uses it
  // by reference. A test that expects failure passes its own ready, because the default waits for
  // a registered name.
  explicit runningAdvertiser(
      lanInfo& lan, const std::function<bool(const bonjour::Advertiser&)>& ready =
                        [](const bonjour::Advertiser& adv) { return !adv.Name().empty(); }) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The context is copied into the thread, as the constructor's own variable is gone while Run
    // is still going.
    thread_ = std::thread([&lan, ctx] { (void)lan.adv->Run(ctx); });
    // A bound far above the advertiser's usual milliseconds, for a loaded machine.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!ready(*lan.adv) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    // An ASSERT cannot be used in a constructor, so the test goes on after a failure here. The
    // condition is checked once more, so an advertiser that became ready in the last sleep still
    // passes.
    EXPECT_TRUE(ready(*lan.adv)) << "the advertiser was not ready within 60 s";
  }
  ~runningAdvertiser() {
    // Cancel comes before join: Run goes on until its context is cancelled, and a join without
    // that would wait on it.
    cancel_();
    thread_.join();
  }

 private:
  base::Context::CancelFunc cancel_;
  std::thread thread_;
};

// Keeps each event as one string of kind and message, such as "network: dashboard advertised at
// ...", so a test can match both together. The function it hands out points back here, so this
// object must outlive the advertiser that calls it.
struct events {
  std::mutex mu;
  std::vector<std::string> all;
  lanEventFunc func() {
    return [this](fleet::EventKind kind, const std::string& msg) {
      std::lock_guard lock(mu);
      all.push_back(std::string(fleet::ToString(kind)) + ": " + msg);
    };
  }
  // The events once there are at least n: the advertiser reports from its own thread.
  std::vector<std::string> atLeast(size_t n) {
    // The lock is taken afresh for each check and released in between. Holding it through the wait
    // would keep the advertiser's thread from adding the event being waited for.
    base::testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return all.size() >= n;
    });
    std::lock_guard lock(mu);
    return all;
  }
};

TEST(LanInfo, LoopbackListenHasNoAdvertiserAndExplains) {
  // The advice keeps the configured port.
  const struct {
    std::string listen, dashboard, advice;
  } cases[] = {
      {"127.0.0.1:8825", "http://127.0.0.1:8825", "0.0.0.0:8825"},
      {"127.0.0.1:18925", "http://127.0.0.1:18925", "0.0.0.0:18925"},
      {"[::1]:9000", "http://[::1]:9000", "0.0.0.0:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    fakeMachine m;
    auto lan = newLANInfo(configFor(c.listen), nullptr, base::Logger::Discard(), m.system());
    ASSERT_TRUE(lan) << lan.error();
    EXPECT_EQ((*lan)->adv, nullptr);
    EXPECT_THAT((*lan)->allowedHosts(), IsEmpty());

    fleet::Status st;
    // An entry left from before shows that fill replaces the list and does not add to it.
    st.LANURLs = {"stale"};
    (*lan)->fill(st);
    EXPECT_EQ(st.DashboardURL, c.dashboard);
    EXPECT_THAT(st.LANURLs, IsEmpty());
    EXPECT_EQ(st.LANError, "the dashboard listens on " + c.listen +
                               ", so only this computer can open it; set \"listen\": \"" +
                               c.advice + "\" in the config to open it from other devices");
    // Neither building the object nor filling the status asks for a host name or an address when
    // the listen address is loopback.
    EXPECT_EQ(m.hostLookups + m.ipLookups, 0);
  }

  // Kept local on request (lanDashboard false, which confines listen to 127.0.0.1): nothing to
  // warn of, least of all the listen address the config already holds.
  fakeMachine m;
  config::Config cfg = configFor("127.0.0.1:8825");
  cfg.LANDashboard = false;
  auto lan = newLANInfo(cfg, nullptr, base::Logger::Discard(), m.system());
  ASSERT_TRUE(lan) << lan.error();
  fleet::Status st;
  (*lan)->fill(st);
  EXPECT_EQ(st.DashboardURL, "http://127.0.0.1:8825");
  EXPECT_THAT(st.LANURLs, IsEmpty());
  EXPECT_EQ(st.LANError, "");
}

TEST(LanInfo, ListsAdvertisedNameHostNameAndAddressInOrder) {
  fakeMachine m;
  events ev;
  auto lan = newLANInfo(configFor("0.0.0.0:8825"), ev.func(), base::Logger::Discard(), m.system());
  ASSERT_TRUE(lan) << lan.error();
  ASSERT_NE((*lan)->adv, nullptr);
  EXPECT_EQ((*lan)->dnssd, "/opt/fake/dns-sd");
  EXPECT_EQ(m.toolPath, "/opt/fake/dns-sd");
  // Checked before the advertiser runs: the candidates are known from the start and do not depend
  // on which of them is registered in the end.
  EXPECT_THAT((*lan)->allowedHosts(),
              ElementsAre("skeldrin.local", "skeldrin-2.local", "skeldrin-3.local",
                          "skeldrin-4.local", "skeldrin-5.local", "skeldrin-6.local",
                          "skeldrin-7.local", "skeldrin-8.local", "skeldrin-9.local"));
  runningAdvertiser running(**lan);
  ASSERT_EQ((*lan)->adv->Name(), "skeldrin.local");

  fleet::Status st;
  (*lan)->fill(st);
  // The advertised name comes first, then the host name, then the address. "MyMac" is put in lower
  // case for its URL but keeps its capitals in the service name given to the tool.
  EXPECT_THAT(st.LANURLs, ElementsAre("http://skeldrin.local:8825", "http://mymac.local:8825",
                                      "http://192.168.1.20:8825"));
  EXPECT_EQ(st.DashboardURL, "http://skeldrin.local:8825");
  EXPECT_EQ(st.LANError, "");

  // The advertiser was given the service name, port and address it should announce.
  std::lock_guard lock(m.mu);
  ASSERT_FALSE(m.toolRuns.empty());
  EXPECT_THAT(m.toolRuns.front(), ElementsAre("-P", "Skeldrin (MyMac)", "_http._tcp", "local",
                                              "8825", "skeldrin.local", "192.168.1.20", "path=/"));
  EXPECT_THAT(ev.atLeast(1), ElementsAre(HasSubstr("network: dashboard advertised at")));
}

TEST(LanInfo, SameNameInOtherLetterCaseIsListedOnce) {
  fakeMachine m;
  m.hostName = std::string("Skeldrin");
  auto lan = newLANInfo(configFor("0.0.0.0:8825"), nullptr, base::Logger::Discard(), m.system());
  ASSERT_TRUE(lan) << lan.error();
  runningAdvertiser running(**lan);
  fleet::Status st;
  (*lan)->fill(st);
  // "Skeldrin" becomes skeldrin.local, the name already advertised, so two URLs remain where a
  // different host name would give three.
  EXPECT_THAT(st.LANURLs, ElementsAre("http://skeldrin.local:8825", "http://192.168.1.20:8825"));
}

// A loopback address however it is spelled is judged as the address bound: nothing advertised,
// no network address listed.
TEST(LanInfo, LoopbackInAnySpellingIsNotAdvertised) {
  for (const std::string listen : {"127.0.0.1:8825", "127.1:8825", "0x7f000001:8825"}) {
    SCOPED_TRACE(listen);
    fakeMachine m;
    auto lan = newLANInfo(configFor(listen), nullptr, base::Logger::Discard(), m.system());
    ASSERT_TRUE(lan) << lan.error();
    EXPECT_TRUE((*lan)->loopback);
    EXPECT_EQ((*lan)->adv, nullptr);
    fleet::Status st;
    (*lan)->fill(st);
    EXPECT_THAT(st.LANURLs, IsEmpty());
    EXPECT_EQ(st.DashboardURL, "http://" + listen);
  }
}

TEST(LanInfo, FailedLookupsFallBackToLocalhostAndReportEveryFailure) {
  fakeMachine m;
  m.hostName = base::Fail(base::Error("no host name"));
  m.ip = base::Fail(base::Error("no usable IPv4 address"));
  std::vector<std::string> logged;
  base::Logger log([&](std::string_view line) { logged.emplace_back(line); }, {});
  config::Config cfg = configFor(":8825");  // an empty host is every interface, not loopback
  cfg.Bonjour = false;
  auto lan = newLANInfo(cfg, nullptr, log, m.system());
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_EQ((*lan)->adv, nullptr);
  EXPECT_FALSE((*lan)->loopback);

  fleet::Status st;
  (*lan)->fill(st);
  EXPECT_THAT(st.LANURLs, IsEmpty());
  // With no name and no address to offer, the dashboard URL falls back to localhost on the listen
  // port. Both failures are reported, the host name's first, joined by "; ".
  EXPECT_EQ(st.DashboardURL, "http://localhost:8825");
  EXPECT_EQ(st.LANError, "no host name; no usable IPv4 address");
  EXPECT_THAT(logged, IsEmpty());  // no advertiser, so no service name to fall back from
}

// The advertiser and the lookup meet the same missing address: the status says so once, with
// the other reasons after it.
TEST(LanInfo, EachReasonIsSaidOnce) {
  const std::string noAddress = "no LAN IPv4 address (is Wi-Fi or Ethernet connected?)";
  const std::string noAddressWithCause = noAddress + "\naddresses of eth0: permission denied";
  struct Case {
    std::string name;
    base::Result<std::string> hostName;
    std::string ipErr;
    std::string want;
  };
  // The advertiser's message contains the lookup's whole text, line break included, behind a
  // prefix of its own. Comparing the two for equality would therefore miss the repeat. A host name
  // failure is a separate reason and is still added.
  for (const Case& c : std::vector<Case>{
           {"no address", std::string("MyMac"), noAddress,
            "cannot advertise skeldrin.local: " + noAddress},
           {"no address, with the interface's cause", std::string("MyMac"), noAddressWithCause,
            "cannot advertise skeldrin.local: " + noAddressWithCause},
           {"no address and no host name", base::Fail(base::Error("avahi: not running")), noAddress,
            "cannot advertise skeldrin.local: " + noAddress + "; avahi: not running"},
       }) {
    SCOPED_TRACE(c.name);
    fakeMachine m;
    m.hostName = c.hostName;
    m.ip = base::Fail(base::Error(c.ipErr));
    auto lan = newLANInfo(
        configFor("0.0.0.0:8825"), [](fleet::EventKind, const std::string&) {},
        base::Logger::Discard(), m.system());
    ASSERT_TRUE(lan) << lan.error();
    // Waits for an error in place of a name. If fill ran before the advertiser had failed, the
    // "cannot advertise" part would be missing from the status.
    runningAdvertiser running(**lan,
                              [](const bonjour::Advertiser& adv) { return !adv.Err().empty(); });
    fleet::Status st;
    (*lan)->fill(st);
    EXPECT_EQ(st.LANError, c.want);
  }
}

TEST(LanInfo, ServiceNameFallsBackWhenHostNameIsUnreadable) {
  fakeMachine m;
  m.hostName = base::Fail(base::Error("avahi: not running"));
  std::vector<std::string> logged;
  base::Logger log([&](std::string_view line) { logged.emplace_back(line); }, {});
  events ev;  // the advertiser's own events stay out of the log
  auto lan = newLANInfo(configFor("0.0.0.0:8825"), ev.func(), log, m.system());
  ASSERT_TRUE(lan) << lan.error();
  runningAdvertiser running(**lan);
  // The matcher allows exactly one log line, so the fallback is logged once and nothing else is.
  ASSERT_THAT(
      logged,
      ElementsAre(HasSubstr(
          R"("msg":"Bonjour service name falls back to plain Skeldrin","err":"avahi: not running")")));
  std::lock_guard lock(m.mu);
  ASSERT_FALSE(m.toolRuns.empty());
  // Argument 1 is the service name. With a readable host name it would carry that name in
  // brackets, as in "Skeldrin (MyMac)".
  EXPECT_EQ(m.toolRuns.front().at(1), "Skeldrin");
}

TEST(LanInfo, SpecificListenAddressIsTheOneAdvertisedAndListed) {
  fakeMachine m;  // the machine's own best address is 192.168.1.20
  auto lan = newLANInfo(configFor("10.0.0.5:9000"), nullptr, base::Logger::Discard(), m.system());
  ASSERT_TRUE(lan) << lan.error();
  runningAdvertiser running(**lan);
  fleet::Status st;
  (*lan)->fill(st);
  EXPECT_THAT(st.LANURLs, ElementsAre("http://skeldrin.local:9000", "http://mymac.local:9000",
                                      "http://10.0.0.5:9000"));
  std::lock_guard lock(m.mu);
  ASSERT_FALSE(m.toolRuns.empty());
  // Argument 6 is the address to announce. It is the configured one, so the machine's best address
  // is never looked up, as the count below shows.
  EXPECT_EQ(m.toolRuns.front().at(6), "10.0.0.5");
  EXPECT_EQ(m.ipLookups, 0);
}

TEST(LanInfo, BonjourOffStillListsHostNameAndAddress) {
  fakeMachine m;
  config::Config cfg = configFor("0.0.0.0:8825");
  cfg.Bonjour = false;
  auto lan = newLANInfo(cfg, nullptr, base::Logger::Discard(), m.system());
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_EQ((*lan)->adv, nullptr);
  EXPECT_THAT((*lan)->allowedHosts(), IsEmpty());
  fleet::Status st;
  (*lan)->fill(st);
  // Turning Bonjour off removes only the advertised name. The host name moves up to first place
  // and the address follows it.
  EXPECT_THAT(st.LANURLs, ElementsAre("http://mymac.local:8825", "http://192.168.1.20:8825"));
}

TEST(LanInfo, LookupsAreKeptForThirtySeconds) {
  fakeMachine m;
  config::Config cfg = configFor("0.0.0.0:8825");
  cfg.Bonjour = false;
  auto lan = newLANInfo(cfg, nullptr, base::Logger::Discard(), m.system());
  ASSERT_TRUE(lan) << lan.error();
  fleet::Status st;
  (*lan)->fill(st);
  m.advance(10s);
  m.ip = base::Fail(base::Error("network down"));
  (*lan)->fill(st);
  EXPECT_EQ(m.ipLookups, 1);
  EXPECT_THAT(st.LANURLs, ElementsAre("http://mymac.local:8825", "http://192.168.1.20:8825"));

  m.advance(21s);  // 31s after the lookup
  (*lan)->fill(st);
  EXPECT_EQ(m.ipLookups, 2);
  EXPECT_EQ(m.hostLookups, 2);
  // The address is dropped, its failure shown; the host name stays.
  EXPECT_THAT(st.LANURLs, ElementsAre("http://mymac.local:8825"));
  // An error can stand beside a usable URL: each lookup fails by itself, and the one that worked
  // is still listed.
  EXPECT_EQ(st.LANError, "network down");
}

TEST(LanInfo, FillUsesTheKeptValuesWhileALookupIsSlow) {
  // The host name service may take seconds to answer; only the caller that looks up waits.
  fakeMachine m;
  config::Config cfg = configFor("0.0.0.0:8825");
  cfg.Bonjour = false;
  std::mutex mu;
  std::condition_variable cv;
  bool slow = false, inside = false;
  lanSystem sys = m.system();
  // Wraps the scripted lookup, which is copied into plain before the member is replaced. While
  // slow is set the caller is held here, and inside tells the test that it has arrived.
  sys.localHostName = [&, plain = sys.localHostName]() -> base::Result<std::string> {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !slow; });
    return plain();
  };
  auto lan = newLANInfo(cfg, nullptr, base::Logger::Discard(), sys);
  ASSERT_TRUE(lan) << lan.error();
  // The first fill runs with slow unset, so it passes straight through and leaves values to fall
  // back on.
  fleet::Status first;
  (*lan)->fill(first);

  m.advance(31s);
  {
    std::lock_guard lock(mu);
    slow = true;
    // The first fill has already set this. Left true, it would end the wait below before the
    // second lookup had begun.
    inside = false;
  }
  {
    std::lock_guard lock(m.mu);
    // A changed address shows which values a caller got: .20 is the kept one, .21 the fresh one.
    m.ip = std::string("192.168.1.21");
  }
  auto looking = std::async(std::launch::async, [&] {
    fleet::Status st;
    (*lan)->fill(st);
    return st;
  });
  {
    std::unique_lock lock(mu);
    // Once the first caller is inside the lookup, the second is certain to arrive while one is
    // under way. Without this wait either of them could be the one that looks up.
    cv.wait(lock, [&] { return inside; });
  }
  auto other = std::async(std::launch::async, [&] {
    fleet::Status st;
    (*lan)->fill(st);
    return st;
  });
  // The outcome is stored and checked only after slow is cleared. Leaving the test here would
  // hang, because a future from std::async waits for its thread when destroyed, and that thread is
  // still held in the lookup.
  bool prompt = other.wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    slow = false;
  }
  cv.notify_all();
  EXPECT_TRUE(prompt);
  EXPECT_EQ(other.get().LANURLs, first.LANURLs);
  EXPECT_THAT(looking.get().LANURLs,
              ElementsAre("http://mymac.local:8825", "http://192.168.1.21:8825"));
  // One lookup belongs to the first fill and one to the slow caller. The second caller added none.
  EXPECT_EQ(m.hostLookups, 2);
}

TEST(LanInfo, BadListenValues) {
  fakeMachine m;
  struct Case {
    std::string listen;
    std::string want;
  };
  // The first value has no port at all, the second has one that is not a number. Only the start of
  // the message is compared, since the cause that follows the port comes from the number parser.
  const std::vector<Case> cases = {
      {"0.0.0.0", "parse listen address \"0.0.0.0\": missing port in address"},
      {"0.0.0.0:http", "parse listen port \"http\": "},
  };
  for (const Case& c : cases) {
    auto lan = newLANInfo(configFor(c.listen), nullptr, base::Logger::Discard(), m.system());
    ASSERT_FALSE(lan) << c.listen;
    EXPECT_THAT(lan.error().Text(), ::testing::StartsWith(c.want)) << c.listen;
  }
  // Without advertising the port is never parsed.
  config::Config off = configFor("0.0.0.0:http");
  off.Bonjour = false;
  EXPECT_TRUE(newLANInfo(off, nullptr, base::Logger::Discard(), m.system()));
}

// The supervisor's side of the status wrapper.
class fixedSource : public fleet::StatusSource {
 public:
  base::Result<fleet::Mode> Drain() override {
    ++drains;
    return fleet::Mode::Draining;
  }
  base::Status Recycle(const std::string& slot, bool force) override {
    // The "!" records the force flag in the same string, so one comparison covers both arguments:
    // "s-1" with force gives "s-1!".
    recycled = slot + (force ? "!" : "");
    return {};
  }
  base::Status Resume() override {
    ++resumes;
    return {};
  }
  fleet::Status Status() override {
    fleet::Status st;
    st.Host = "box";
    return st;
  }
  int drains = 0;
  int resumes = 0;
  std::string recycled;
};

TEST(LanStatus, PassesRequestsThroughAndFillsTheStatus) {
  fakeMachine m;
  auto lan = newLANInfo(configFor("127.0.0.1:8825"), nullptr, base::Logger::Discard(), m.system());
  ASSERT_TRUE(lan);
  auto src = std::make_shared<fixedSource>();
  // Ownership moves from the unique pointer into a shared one, so lan is empty from here on and
  // must not be used again.
  lanStatus st(src, std::shared_ptr<lanInfo>(std::move(*lan)));
  EXPECT_EQ(st.Drain().value(), fleet::Mode::Draining);
  EXPECT_TRUE(st.Resume());
  EXPECT_TRUE(st.Recycle("s-1", true));
  EXPECT_EQ(src->drains, 1);
  EXPECT_EQ(src->resumes, 1);
  EXPECT_EQ(src->recycled, "s-1!");
  fleet::Status got = st.Status();
  // The host comes from the source and the URL from the LAN information, so the status is added to
  // and not replaced.
  EXPECT_EQ(got.Host, "box");
  EXPECT_EQ(got.DashboardURL, "http://127.0.0.1:8825");
}

}  // namespace
}  // namespace skeldrin::cmd
