/*
 * Checks the parts of the bonjour code that can run on literal input: reading the registration
 * tool's replies, retry delays, candidate names, the choice of address and the host name. Most
 * tests walk a table of cases and print the case or its name on failure. The address tests cover
 * two halves of one path: defaultRouteInterfaces turns routing tables into an ordered list of
 * interfaces, and pickPrimaryIPv4 ranks addresses by the position in such a list. Each half gets
 * hand-written input here, so a failure points to one of them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/bonjour/bonjour.h"
#include "internal/bonjour/detail.h"

namespace skeldrin::bonjour::detail {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A timestamp may come before the reply and spaces after it are trimmed, but the success text must
// match in case: "Registered And Active" is still a reply, with neither ok nor conflict set. Only
// "record" and "service" replies count, so the "host" line is refused.
TEST(ParseReply, ReadsTheToolsReplies) {
  struct Case {
    std::string line;
    bool isReply;
    // In order: record (false for a service), name, ok, conflict, result. It stays empty and is
    // not compared when isReply is false.
    reply want;
  };
  const Case cases[] = {
      {"14:02:03.456  Got a reply for record b.local: Name now registered and active",
       true,
       {true, "b.local", true, false, "Name now registered and active"}},
      {"Got a reply for service Skeldrin (box)._http._tcp.local.: Name now registered and active",
       true,
       {false, "Skeldrin (box)._http._tcp.local.", true, false, "Name now registered and active"}},
      {"Got a reply for record b.local: NAME IN USE, please choose another ",
       true,
       {true, "b.local", false, true, "NAME IN USE, please choose another"}},
      // The name may hold ": "; the result follows the last one.
      {"Got a reply for service a: b._http._tcp.local.: Bad state",
       true,
       {false, "a: b._http._tcp.local.", false, false, "Bad state"}},
      {"Got a reply for record b.local: Registered And Active",
       true,
       {true, "b.local", false, false, "Registered And Active"}},
      {"Registering Service Skeldrin._http._tcp.local host b.local port 8825", false, {}},
      {"DATE: ---Mon 01 Jan 2024---", false, {}},
      {"Got a reply for host b.local: Name now registered and active", false, {}},
      {"Got a reply for record b.local without separator", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parseReply(c.line);
    if (!c.isReply) {
      // ASSERT rather than EXPECT, because error() may only be read when there is no value.
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), errNotReply));
      EXPECT_EQ(r.error().Text(), "not a registration reply");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->record, c.want.record);
    EXPECT_EQ(r->name, c.want.name);
    EXPECT_EQ(r->ok, c.want.ok);
    EXPECT_EQ(r->conflict, c.want.conflict);
    EXPECT_EQ(r->result, c.want.result);
  }
}

// From attempt 1 to 8 the delay is 2 to the power of the attempt, in seconds. Attempt 9 would give
// 512s and is held at 300s. Zero and negative attempts count as the first, and INT32_MAX shows
// that a huge count neither overflows nor wraps to a short delay.
TEST(DefaultBackoff, DoublesFromTwoSecondsUpToFiveMinutes) {
  const std::pair<int, base::Duration> cases[] = {
      {-3, 2s}, {0, 2s},   {1, 2s},   {2, 4s},   {3, 8s},    {4, 16s},     {5, 32s},
      {6, 64s}, {7, 128s}, {8, 256s}, {9, 5min}, {10, 5min}, {1000, 5min}, {INT32_MAX, 5min},
  };
  for (const auto& [attempt, want] : cases) {
    EXPECT_EQ(defaultBackoff(attempt), want) << attempt;
  }
}

// The plain name comes first and the suffixes start at 2, so there is no "lab-1". Before any
// registration both the name and the error are empty.
TEST(Advertiser, FillsDefaultsAndListsNineCandidates) {
  Advertiser adv({.Base = "lab"});
  EXPECT_THAT(adv.Candidates(),
              ElementsAre("lab.local", "lab-2.local", "lab-3.local", "lab-4.local", "lab-5.local",
                          "lab-6.local", "lab-7.local", "lab-8.local", "lab-9.local"));
  EXPECT_EQ(adv.Name(), "");
  EXPECT_EQ(adv.Err(), "");
}

// Leaves addrErr empty, so the addresses count as readable; an interface that failed to list them
// has to be built by hand.
Interface iface(std::string name, std::vector<std::array<uint8_t, 4>> ips, bool up = true,
                bool loopback = false) {
  return Interface{std::move(name), up, loopback, std::move(ips), {}};
}

TEST(PickPrimaryIPv4, PrefersTheDefaultRouteThenWiredAndWirelessNeverBridges) {
  struct Case {
    std::string name;
    std::vector<Interface> ifaces;
    std::vector<std::string> defaults;  // interfaces of the default routes, best first
    std::string want;
  };
  // Ranks compare field by field, smaller first. In the first case wlp2s0 is at index 0 of the
  // defaults and eth1, not listed, gets index 1, so the public address wins before privacy is
  // looked at. Equal ranks keep the earlier address, which makes the order of the interfaces part
  // of each case. br0 stays eligible because only names starting with "br-" are taken for
  // container bridges.
  const Case cases[] = {
      {"the default route's interface wins over a private address elsewhere",
       {iface("eth1", {{10, 0, 0, 5}}), iface("wlp2s0", {{203, 0, 113, 7}})},
       {"wlp2s0"},
       "203.0.113.7"},
      {"Docker, libvirt and container interfaces come before the real one and still lose",
       {iface("docker0", {{172, 17, 0, 1}}), iface("virbr0", {{192, 168, 122, 1}}),
        iface("br-3f2a9c1d", {{172, 18, 0, 1}}), iface("veth12ab", {{10, 1, 0, 1}}),
        iface("enp3s0", {{192, 168, 1, 20}})},
       {},
       "192.168.1.20"},
      {"a bridge is never taken, even on the default route",
       {iface("docker0", {{172, 17, 0, 1}}), iface("wlan0", {{192, 168, 1, 9}})},
       {"docker0"},
       "192.168.1.9"},
      {"a host's own bridge br0 may carry the LAN",
       {iface("tun0", {{10, 8, 0, 2}}), iface("br0", {{192, 168, 1, 4}})},
       {"br0"},
       "192.168.1.4"},
      {"of two default routes the first (lowest metric) wins",
       {iface("wlp2s0", {{192, 168, 1, 9}}), iface("enp3s0", {{192, 168, 1, 20}})},
       {"enp3s0", "wlp2s0"},
       "192.168.1.20"},
      {"without a default route a wired or wireless name beats a tunnel",
       {iface("tun0", {{10, 8, 0, 2}}), iface("wlan0", {{192, 168, 1, 9}})},
       {},
       "192.168.1.9"},
      {"en*, eth* and wl* are alike: the first of equals wins",
       {iface("eth0", {{192, 168, 1, 5}, {192, 168, 1, 6}}), iface("eno1", {{10, 1, 1, 1}})},
       {},
       "192.168.1.5"},
      {"a private address beats a public one when the names tie",
       {iface("eth0", {{203, 0, 113, 9}}), iface("wlan0", {{172, 20, 1, 2}})},
       {},
       "172.20.1.2"},
      {"172.32 is not private, 172.31 is",
       {iface("eth0", {{172, 32, 0, 1}}), iface("eth1", {{172, 31, 0, 1}})},
       {},
       "172.31.0.1"},
      {"loopback, link-local and down interfaces are passed over",
       {iface("lo", {{127, 0, 0, 1}}, true, true), iface("eth0", {{169, 254, 3, 4}}),
        iface("eth1", {{192, 168, 9, 9}}, false), iface("eth2", {{127, 0, 0, 2}, {100, 64, 0, 1}})},
       {"eth1"},
       "100.64.0.1"},
  };
  for (const Case& c : cases) {
    auto ip = pickPrimaryIPv4(c.ifaces, c.defaults);
    ASSERT_TRUE(ip) << c.name << ": " << ip.error();
    EXPECT_EQ(*ip, c.want) << c.name;
  }

  // Bridges are dropped before ranking, so being the default route does not bring docker0 back and
  // no candidate is left.
  auto onlyBridges = pickPrimaryIPv4(
      {iface("docker0", {{172, 17, 0, 1}}), iface("virbr0", {{192, 168, 122, 1}})}, {"docker0"});
  ASSERT_FALSE(onlyBridges);
  EXPECT_EQ(onlyBridges.error().Text(), "no LAN IPv4 address (is Wi-Fi or Ethernet connected?)");
}

TEST(DefaultRouteInterfaces, ReadsBothRoutingTables) {
  // The header goes through the same parser as the routes and drops out because "Destination" is
  // not a hex number to its end. Of the rows, docker0 has a nonzero destination, which leaves
  // enp3s0 at metric 100 ahead of wlp2s0 at 600, against their order in the table.
  const std::string route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "tun0\t00000000\t0100080A\t0003\t0\t0\t50\t00000080\t0\t0\t0\n"  // 0.0.0.0/1 only
      "eth9\t00000000\t0101A8C0\t0002\t0\t0\t10\t00000000\t0\t0\t0\n"  // not up
      "enp3s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  // Metrics are hex here: 00000400 is 1024 and 00000064 is 100, so usb0 precedes wlp2s0. The lo
  // row is a reject route, and the enp3s0 row is a /64 network, not a default.
  const std::string ipv6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00450003   wlp2s0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001 enp3s0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000064 00000001 00000000 00450003 usb0\n";
  struct Case {
    std::string name;
    RouteTables tables;
    std::vector<std::string> want;
  };
  // With both tables, all IPv4 routes come before the IPv6 ones whatever their metrics, and
  // wlp2s0, found in both, is kept once at its first place.
  const Case cases[] = {
      {"both", {route, ipv6}, {"enp3s0", "wlp2s0", "usb0"}},
      {"IPv4 only", {route, ""}, {"enp3s0", "wlp2s0"}},
      {"IPv6 only, by metric", {"", ipv6}, {"usb0", "wlp2s0"}},
      {"unreadable or garbled", {"nonsense\n\tmore\n", "x y z\n"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultRouteInterfaces(c.tables), c.want) << c.name;
  }
}

// Only a failure to read addresses adds a line to the error. Loopback, link-local and address-less
// interfaces are skipped silently, and the general message comes first.
TEST(PickPrimaryIPv4, ExplainsWhyThereIsNone) {
  std::vector<Interface> ifaces = {iface("lo", {{127, 0, 0, 1}}, true, true),
                                   iface("eth0", {{169, 254, 0, 1}}), iface("wlan0", {})};
  ifaces.push_back(Interface{"eth1", true, false, {}, base::Error("permission denied")});
  auto ip = pickPrimaryIPv4(ifaces, {});
  ASSERT_FALSE(ip);
  EXPECT_EQ(ip.error().Text(),
            "no LAN IPv4 address (is Wi-Fi or Ethernet connected?)\n"
            "addresses of eth1: permission denied");

  auto none = pickPrimaryIPv4({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no LAN IPv4 address (is Wi-Fi or Ethernet connected?)");
}

TEST(LocalHostName, UsesAvahiElseTheHostNameUpToItsFirstDot) {
  using R = base::Result<std::string>;
  // The returned lambda copies the text, since it runs after this call has ended.
  auto fails = [](std::string text) {
    return [text] { return R(std::unexpected(base::Error(text))); };
  };
  auto gives = [](std::string name) { return [name] { return R(name); }; };

  struct Case {
    std::string name;
    std::function<R()> avahi, hostname;
    // An empty wantErr marks a case that must succeed.
    std::string want, wantErr;
  };
  // Avahi's own error never shows up in the result: any failure or blank answer just falls back to
  // the host name. ".example" cut at its first dot leaves nothing, which is an error of its own.
  const Case cases[] = {
      {"avahi answers", gives("Studio-Box\n"), gives("ignored"), "Studio-Box", ""},
      {"no avahi daemon", fails("avahi: Daemon not running"), gives("build01.corp.example"),
       "build01", ""},
      {"avahi answers empty", gives(""), gives("plain"), "plain", ""},
      {"host name unreadable", fails("x"), fails("name too long"), "",
       "read Bonjour LocalHostName (gethostname): name too long"},
      {"host name empty", fails("x"), gives(".example"), "",
       "Bonjour LocalHostName is not set (hostnamectl set-hostname <name>)"},
  };
  for (const Case& c : cases) {
    auto got = localHostName(c.avahi, c.hostname);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.wantErr) << c.name;
    }
  }
}

}  // namespace
}  // namespace skeldrin::bonjour::detail
