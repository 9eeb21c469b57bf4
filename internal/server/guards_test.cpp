/*
 * Checks the request guards: how host names are normalised and gathered, when hostSet recomputes,
 * and which peers, tokens and origins pass. Most tests walk a table and print the failing input.
 * The hostSet tests replace both the clock and the computation, so time moves only when a test
 * moves it and a lookup can be held open at will. The full handlers are not run here; only the
 * functions they decide with are.
 */
#include "internal/server/guards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "internal/server/testutil.h"

namespace skeldrin::server {
namespace {

using testutil::CapturedLog;

// The port has to go before the trailing dot, or "127.0.0.1.:8825" would keep its dot. Mapped IPv4
// addresses come out dotted whether written in dotted or hex form: 7F00:2 is 127.0.0.2.
TEST(NormalizeHost, KeepsTheHostPartLowerCased) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"LOCALHOST:8825", "localhost"},
           {"localhost", "localhost"},
           {"127.0.0.1.", "127.0.0.1"},
           {"127.0.0.1.:8825", "127.0.0.1"},
           {"[::1]:8825", "::1"},
           {"[::1]", "::1"},
           {"::1", "::1"},
           {"[FE80::1]:80", "fe80::1"},
           {"[FE80:0:0::0001]:80", "fe80::1"},
           {"[::ffff:127.0.0.1]:8825", "127.0.0.1"},
           {"[::FFFF:7F00:2]", "127.0.0.2"},
           {"[0:0:0:0:0:0:0:1]:8825", "::1"},
           {"Mac.Local.", "mac.local"},
           {"", ""},
       }) {
    EXPECT_EQ(normalizeHost(c.in), c.want) << c.in;
  }
}

// The host name already ends in ".local", so the short form has to be derived from it, while the
// second name comes without the suffix and with blanks around it that must be trimmed.
HostSources GuardSources() {
  return {
      [] { return base::Result<std::string>("Office-Mac.local"); },
      [] { return base::Result<std::string>(" Office-Mac-2\n"); },
      [] {
        return base::Result<std::vector<std::string>>(
            std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.20", "FE80::1"});
      },
  };
}

TEST(AllowedHosts, GathersEverySource) {
  CapturedLog logs;
  // The extra names go through the same normalising as the sources: blanks, trailing dot, brackets
  // and port all go, and the empty entry is dropped rather than stored as an empty name.
  auto set = allowedHosts({" Build.Example.com. ", "[2001:db8::7]:8825", ""}, GuardSources(),
                          logs.Logger());
  std::set<std::string> want = {
      "localhost",    "127.0.0.1",          "::1",          "office-mac.local", "office-mac",
      "office-mac-2", "office-mac-2.local", "192.168.1.20", "fe80::1",          "build.example.com",
      "2001:db8::7",
  };
  EXPECT_EQ(set, want);
  EXPECT_TRUE(logs.Records().empty());
}

TEST(AllowedHosts, FailingSourcesAreLoggedAndSkipped) {
  CapturedLog logs;
  HostSources src = {
      [] { return base::Result<std::string>(base::Fail(base::Error("no name"))); },
      [] { return base::Result<std::string>(base::Fail(base::Error("no avahi"))); },
      [] {
        return base::Result<std::vector<std::string>>(base::Fail(base::Error("no interfaces")));
      },
  };
  auto set = allowedHosts({"extra"}, src, logs.Logger());
  EXPECT_EQ(set, (std::set<std::string>{"localhost", "127.0.0.1", "::1", "extra"}));
  auto records = logs.Records();
  // One record per failed source, in the order allowedHosts asks them: host name, local host name,
  // interfaces. A missing local host name is only a warning.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "resolve hostname for Host allowlist");
  EXPECT_EQ(records[0]["err"], "no name");
  EXPECT_EQ(records[1]["level"], "WARN");
  EXPECT_EQ(records[1]["msg"], "read Bonjour LocalHostName for Host allowlist");
  EXPECT_EQ(records[2]["level"], "ERROR");
  EXPECT_EQ(records[2]["msg"], "list interface addresses for Host allowlist");
}

TEST(AllowedHosts, EmptyLocalHostNameAddsNothing) {
  CapturedLog logs;
  // The null sources are skipped without a log record. The blank name has to be trimmed before
  // ".local" is appended, or the bare suffix would become an allowed name.
  HostSources src = {nullptr, [] { return base::Result<std::string>(" \n"); }, nullptr};
  auto set = allowedHosts({}, src, logs.Logger());
  EXPECT_EQ(set, (std::set<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_FALSE(set.contains(".local"));
}

// A set whose computation hands out the next prepared answer and whose clock the test moves.
struct SetFixture {
  std::vector<std::set<std::string>> answers;
  // Counts the calls of the computation, so a test can tell a recomputation from an answer out of
  // the stored set.
  int computed = 0;
  base::SteadyTime now{};
  std::unique_ptr<hostSet> set;

  // Both lambdas hold this, so a fixture must stay where it was built. The list needs at least one
  // answer, because hostSet computes in its constructor.
  explicit SetFixture(std::vector<std::set<std::string>> a) : answers(std::move(a)) {
    set = std::make_unique<hostSet>(
        [this] { return answers[std::min<size_t>(computed++, answers.size() - 1)]; },
        [this] { return now; });
  }
};

TEST(HostSet, RecomputesOnlyForUnknownNamesAfterTenSeconds) {
  SetFixture f({{"localhost"}, {"localhost", "192.168.1.30"}});
  EXPECT_EQ(f.computed, 1);  // at construction
  EXPECT_TRUE(f.set->allows("localhost"));
  EXPECT_FALSE(f.set->allows("192.168.1.30"));
  f.now += std::chrono::seconds(9);
  // Nine seconds is still under refreshEvery, so the unknown name is refused from the stored set.
  EXPECT_FALSE(f.set->allows("192.168.1.30"));
  EXPECT_EQ(f.computed, 1);
  // Exactly ten seconds is enough: allows refuses without recomputing only while the age is less
  // than refreshEvery.
  f.now += std::chrono::seconds(1);
  // A known name never recomputes, however old the set.
  EXPECT_TRUE(f.set->allows("localhost"));
  EXPECT_EQ(f.computed, 1);
  EXPECT_TRUE(f.set->allows("192.168.1.30"));
  EXPECT_EQ(f.computed, 2);
  // The recomputation restarted the clock.
  f.now += std::chrono::seconds(5);
  // Five seconds after the recomputation, fifteen after construction: the age counts from the
  // recomputation.
  EXPECT_FALSE(f.set->allows("other"));
  EXPECT_EQ(f.computed, 2);
}

TEST(HostSet, RecomputationDropsNamesThatWentAway) {
  SetFixture f({{"localhost", "10.0.0.5"}, {"localhost"}});
  EXPECT_TRUE(f.set->allows("10.0.0.5"));
  f.now += std::chrono::seconds(10);
  EXPECT_FALSE(f.set->allows("unknown"));
  EXPECT_FALSE(f.set->allows("10.0.0.5"));
}

TEST(HostSet, KnownNamesDoNotWaitForARecomputationAndUnknownOnesWaitForItsAnswer) {
  // The computation asks the host name service, which may hang for a while.
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: slow holds a computation back, inside tells the test that one
  // has started.
  bool slow = false, inside = false;
  base::SteadyTime now{};
  hostSet set(
      [&] {
        std::unique_lock lock(mu);
        inside = true;
        cv.notify_all();
        // Read before the wait, because slow is false again by the time the wait ends. The
        // computation at construction sees false and returns at once with 10.0.0.7.
        const bool recomputing = slow;
        cv.wait(lock, [&] { return !slow; });
        return recomputing ? std::set<std::string>{"localhost", "10.0.0.9"}
                           : std::set<std::string>{"localhost", "10.0.0.7"};
      },
      [&] { return now; });
  {
    std::lock_guard lock(mu);
    slow = true;
    // The computation at construction left this true; without the reset the wait below would not
    // wait for the recomputation.
    inside = false;
  }
  // Moved before any thread starts, so the clock needs no lock.
  now += std::chrono::seconds(10);
  // This caller becomes the one that recomputes, and it stays inside the computation until slow is
  // cleared.
  auto unknown = std::async(std::launch::async, [&] { return set.allows("10.0.0.8"); });
  {
    std::unique_lock lock(mu);
    // From here on the set is marked as computing, so the next two callers are sure to meet a
    // lookup in flight.
    cv.wait(lock, [&] { return inside; });
  }
  auto known = std::async(std::launch::async, [&] { return set.allows("localhost"); });
  // The minute is only a bound for failure; a passing run goes on as soon as the known name is
  // answered.
  bool prompt = known.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // A name the lookup in flight brings is allowed once it answers, not refused meanwhile.
  auto arriving = std::async(std::launch::async, [&] { return set.allows("10.0.0.9"); });
  // Here the timeout is the expected outcome: the name is neither refused nor allowed while the
  // lookup runs.
  bool waited = arriving.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  {
    // The computation is released before the checks, since get() on the waiting callers would
    // otherwise block for good.
    std::lock_guard lock(mu);
    slow = false;
  }
  cv.notify_all();
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(known.get());
  EXPECT_TRUE(waited);
  EXPECT_TRUE(arriving.get());
  EXPECT_FALSE(unknown.get());
}

TEST(IsLoopback, ByPeerAddress) {
  struct Case {
    std::string addr;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:5000", true},
           {"127.8.9.10:1", true},
           {"[::1]:5000", true},
           {"[::ffff:127.0.0.1]:5000", true},
           {"::ffff:127.0.0.1", true},
           {"127.0.0.1", true},
           {"192.168.1.20:5000", false},
           {"[::ffff:192.168.1.20]:1", false},
           {"[fe80::1]:1", false},
           {"[::]:1", false},
           {"localhost:5000", false},
           {"127.000.0.1:1", false},
           {"", false},
       }) {
    EXPECT_EQ(isLoopback(c.addr), c.want) << c.addr;
  }
}

Request WithHeaders(std::vector<std::pair<std::string, std::string>> headers,
                    std::string host = "127.0.0.1:8825") {
  Request r;
  // Set apart from the header list, because checkSameOrigin compares Origin with r.host and not
  // with a Host header.
  r.host = std::move(host);
  for (auto& [k, v] : headers)
    r.header.Add(k, v);
  return r;
}

// The scheme's name is case-insensitive (RFC 9110); the token is compared exactly.
TEST(ValidToken, NeedsTheBearerSchemeAndTheExactToken) {
  const std::string token = "s3cr3t-admin-token";
  struct Case {
    std::string auth;
    bool want;
  };
  // The token with one changed last letter has the right length, so it gets past the size check
  // and is refused by the byte comparison itself.
  for (const Case& c : std::vector<Case>{
           {"Bearer " + token, true},
           {"Bearer   " + token + " \t", true},
           {"bearer " + token, true},
           {"BEARER " + token, true},
           {"bEaReR  " + token, true},
           {"bearer" + token, false},
           {"bearers " + token, false},
           {"Bearer " + std::string("S3CR3T-ADMIN-TOKEN"), false},
           {"Bearer" + token, false},
           {"Basic " + token, false},
           {"Bearer " + token + "x", false},
           {"Bearer " + token.substr(1), false},
           {"Bearer s3cr3t-admin-tokeN", false},
           {"Bearer ", false},
           {"", false},
       }) {
    EXPECT_EQ(validToken(WithHeaders({{"Authorization", c.auth}}), token), c.want) << c.auth;
  }
  // With no admin token set, an empty bearer token would compare equal; validToken has to refuse
  // before comparing.
  EXPECT_FALSE(validToken(WithHeaders({{"Authorization", "Bearer "}}), ""));
}

TEST(CheckSameOrigin, RefusesOtherSites) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "127.0.0.1:8825", ""},
           {{{"Sec-Fetch-Site", "same-origin"}}, "127.0.0.1:8825", ""},
           {{{"Sec-Fetch-Site", "none"}}, "127.0.0.1:8825", ""},
           {{{"Sec-Fetch-Site", "cross-site"}},
            "127.0.0.1:8825",
            "cross-origin request rejected (Sec-Fetch-Site: cross-site)"},
           {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:8825"}},
            "127.0.0.1:8825",
            "cross-origin request rejected (Sec-Fetch-Site: same-site)"},
           {{{"Origin", "http://127.0.0.1:8825"}}, "127.0.0.1:8825", ""},
           {{{"Origin", "http://LOCALHOST:8825"}}, "localhost:8825", ""},
           {{{"Origin", "http://[::1]:8825"}}, "[::1]:8825", ""},
           {{{"Origin", "null"}},
            "127.0.0.1:8825",
            "cross-origin request rejected: bad Origin \"null\""},
           {{{"Origin", "http://a b"}},
            "127.0.0.1:8825",
            "cross-origin request rejected: bad Origin \"http://a b\""},
           {{{"Origin", "http://localhost:8825"}},
            "127.0.0.1:8825",
            "cross-origin request rejected: Origin localhost:8825 does not match host "
            "127.0.0.1:8825"},
           {{{"Origin", "http://evil.example"}},
            "mac.local:8825",
            "cross-origin request rejected: Origin evil.example does not match host "
            "mac.local:8825"},
       }) {
    base::Error err = checkSameOrigin(WithHeaders(c.headers, c.host));
    EXPECT_EQ(err ? err.Text() : "", c.err) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

}  // namespace
}  // namespace skeldrin::server
