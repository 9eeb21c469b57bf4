/*
 * Checks argument parsing and the printed text without needing an Avahi daemon. Argument lists go
 * through ParseArgs, and the resulting Request, or one filled in by hand, is handed to the domain,
 * name and banner functions, whose output is compared literally with the expected text. When
 * DNSSD_WITH_BONJOUR is defined, formatted lines also go through the daemon's own reply parser,
 * which ties writer and reader to the same wording. The tests share no state.
 */
#include "tools/skeldrin-dnssd/dnssd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#ifdef DNSSD_WITH_BONJOUR
#include "internal/bonjour/detail.h"
#endif

namespace skeldrin::dnssd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ParseArgs, ReadsAProxyRegistration) {
  auto r = ParseArgs({"-P", "Skeldrin (box)", "_http._tcp", "local", "8825", "skeldrin.local",
                      "192.168.1.20", "path=/", "v=1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "Skeldrin (box)");
  EXPECT_EQ(r->type, "_http._tcp");
  EXPECT_EQ(r->domain, "local");
  EXPECT_EQ(r->port, 8825);
  EXPECT_EQ(r->host, "skeldrin.local");
  EXPECT_EQ(r->ip, "192.168.1.20");
  EXPECT_FALSE(r->ipv6);
  EXPECT_THAT(r->txt, ElementsAre("path=/", "v=1"));

  // An empty domain and port 0 are accepted, unlike an empty name, type or host. With nothing
  // after the address, the TXT list stays empty.
  auto v6 = ParseArgs({"-P", "S", "_http._tcp", "", "0", "h.local", "fe80::1"});
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_TRUE(v6->ipv6);
  EXPECT_EQ(v6->port, 0);
  EXPECT_TRUE(v6->txt.empty());
}

TEST(ParseArgs, RefusesWhatItCannotRegister) {
  const std::vector<std::string> base = {"-P",   "S",       "_http._tcp", "local",
                                         "8825", "h.local", "10.0.0.1"};
  // Changes one element of a valid command line, so the error can only come from that element.
  // Index 0 is -P, which puts the name at 1, the port at 4 and the address at 6.
  auto with = [&](size_t i, std::string v) {
    auto args = base;
    args[i] = std::move(v);
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Port 65536 is one past what uint16_t holds: cut to 16 bits it would become 0, which is a valid
  // port here.
  const Case cases[] = {
      {{}, "only proxy registration (-P) is supported"},
      {{"-R", "S", "_http._tcp", "local", "8825"}, "only proxy registration (-P) is supported"},
      {std::vector<std::string>(base.begin(), base.end() - 1),
       "-P needs <Name> <Type> <Domain> <Port> <Host> <IP>"},
      {with(1, ""), "empty service name"},
      {with(2, ""), "empty service type"},
      {with(5, ""), "empty host name"},
      {with(4, "65536"), "invalid port \"65536\""},
      {with(4, "-1"), "invalid port \"-1\""},
      {with(4, "80x"), "invalid port \"80x\""},
      {with(4, ""), "invalid port \"\""},
      {with(6, "10.0.0"), "invalid IP address \"10.0.0\""},
      {with(6, "h.local"), "invalid IP address \"h.local\""},
  };
  for (const Case& c : cases) {
    auto r = ParseArgs(c.args);
    // error() may only be read when there is no value, so a wrongly accepted row must end the test
    // here.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }

  auto args = base;
  // A TXT entry's length is stored in one byte, so 256 characters is the first size that cannot
  // fit. The error quotes just the first 32 characters.
  args.push_back(std::string(256, 't'));
  auto longTXT = ParseArgs(args);
  ASSERT_FALSE(longTXT);
  EXPECT_EQ(longTXT.error(), "TXT entry longer than 255 bytes: \"" + std::string(32, 't') + "\"");
  args.back().resize(255);
  EXPECT_TRUE(ParseArgs(args));
}

TEST(Domains, DefaultToLocal) {
  Request r;
  r.type = "_http._tcp";
  for (std::string d : {"", "local", "local."}) {
    r.domain = d;
    EXPECT_EQ(avahiDomain(r), "") << d;
    EXPECT_EQ(serviceFullName(r, "Skeldrin (box)"), "Skeldrin (box)._http._tcp.local.") << d;
  }
  // A domain other than local passes through unchanged, and its closing dot is not doubled in the
  // full name.
  r.domain = "example.org.";
  EXPECT_EQ(avahiDomain(r), "example.org.");
  EXPECT_EQ(serviceFullName(r, "S"), "S._http._tcp.example.org.");
}

TEST(Format, BannerAndReplies) {
  auto r = ParseArgs({"-P", "Skeldrin (box)", "_http._tcp", "local", "8825", "skeldrin.local",
                      "192.168.1.20", "path=/"});
  ASSERT_TRUE(r);
  // The banner writes the domain without the closing dot that full names in replies carry.
  EXPECT_EQ(FormatBanner(*r),
            "Registering Service Skeldrin (box)._http._tcp.local host skeldrin.local port 8825 "
            "path=/");
  EXPECT_EQ(FormatReply(9h + 5min + 7s + 42ms, true, "skeldrin.local", registered),
            "09:05:07.042  Got a reply for record skeldrin.local: Name now registered and active");
  EXPECT_EQ(FormatReply(23h + 59min + 59s + 999ms, false, "S._http._tcp.local.", nameInUse),
            "23:59:59.999  Got a reply for service S._http._tcp.local.: Name in use, please "
            "choose another");
  EXPECT_EQ(FormatReply(0ms, true, "h.local", "Not permitted"),
            "00:00:00.000  Got a reply for record h.local: Not permitted");
}

#ifdef DNSSD_WITH_BONJOUR
// The daemon reads every reply this tool prints the way it means it.
TEST(Format, RepliesReadBackByTheAdvertiser) {
  struct Case {
    bool record;
    std::string name;
    std::string_view result;
    bool ok, conflict;
  };
  // The service names contain ": ", which also separates name from result, so the parser must not
  // split at the first one. "Local name collision" is a failure but no conflict.
  const Case cases[] = {
      {true, "skeldrin-2.local", registered, true, false},
      {true, "skeldrin-2.local", nameInUse, false, true},
      {true, "skeldrin-2.local", "Local name collision", false, false},
      {false, "Skeldrin (a: b)._http._tcp.local.", registered, true, false},
      {false, "Skeldrin (a: b)._http._tcp.local.", nameInUse, false, true},
  };
  for (const Case& c : cases) {
    std::string line = FormatReply(12h, c.record, c.name, c.result);
    auto r = bonjour::detail::parseReply(line);
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(r->record, c.record) << line;
    EXPECT_EQ(r->name, c.name) << line;
    EXPECT_EQ(r->ok, c.ok) << line;
    EXPECT_EQ(r->conflict, c.conflict) << line;
  }
  auto banner = ParseArgs({"-P", "S", "_http._tcp", "local", "1", "h.local", "10.0.0.1"});
  ASSERT_TRUE(banner);
  // The banner goes to the same output as the replies, so the parser has to reject it.
  EXPECT_FALSE(bonjour::detail::parseReply(FormatBanner(*banner)));
}
#endif

}  // namespace
}  // namespace skeldrin::dnssd
