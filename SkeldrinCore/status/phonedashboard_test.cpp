/*
 * Checks which outcome a poll leads to, comparing whole results with expected ones built by small
 * helpers. Statuses are made with just the fields the decision reads, then passed to resolve with
 * a poll error, a staleness flag and the polled address. One table covers each kind of outcome, a
 * second test goes through further spellings of this computer, and a last one checks the equality
 * that the other two rely on. The messages are compared word for word, so a change of wording in
 * resolve must be made here too.
 */
#include "SkeldrinCore/status/phonedashboard.h"

#include <gtest/gtest.h>

#include <vector>

namespace skeldrin::app {
namespace {

// The polled address in most rows. Being loopback, it is never offered to a phone, and it differs
// from the LAN address, so a usable result carries it as here. It has no trailing slash, and the
// messages show it that way.
const QUrl kLocal("http://127.0.0.1:8825");

// The defaults describe a daemon that lists no LAN address and gives no reason. A dashboardURL of
// nullopt means that nothing was reported, while an empty string is a report that isn't a web
// address: the first leads to "Update the daemon" or the polled address, the second to "No usable
// address".
Status reporting(std::optional<QString> dashboardURL, std::vector<QString> lanURLs = {},
                 std::optional<QString> lanError = std::nullopt) {
  Status s;
  s.dashboardURL = std::move(dashboardURL);
  s.lanURLs = std::move(lanURLs);
  s.lanError = std::move(lanError);
  return s;
}

// A list that is not empty, so that a refusal in a row using it comes from the reported address
// and not from missing LAN addresses. resolve only asks whether the list is empty; its text is
// never read.
const std::vector<QString> kOneLan{QStringLiteral("http://192.168.1.20:8825/")};

PhoneDashboard ready(const char* url, std::optional<QString> note = std::nullopt,
                     std::optional<QUrl> here = std::nullopt) {
  return PhoneDashboard::Ready{QUrl(QString::fromUtf8(url)), std::move(note), std::move(here)};
}
PhoneDashboard unavailable(const char* title, const QString& message) {
  return PhoneDashboard::Unavailable{QString::fromUtf8(title), message};
}

const char* const kOnlyHere = "Only this computer can open the dashboard";

TEST(PhoneDashboardTest, Resolve) {
  struct Case {
    const char* name;
    std::optional<Status> status;
    std::optional<StatusClientError> fetchError;
    bool stale;
    QUrl baseURL;
    PhoneDashboard want;
  };
  // The reported text goes between the quotes unchanged, so the empty report reads as two quotes
  // with nothing between them.
  const QString noWeb = QStringLiteral("The daemon reported \"%1\", which isn't a web address.");
  // The rows follow the order of the checks in resolve. In "an error without a status" the poll is
  // stale as well, yet the error's text is shown; its leading space gives two spaces after the
  // colon and its markup stays as it is, because the cause is appended untouched. The "LOCALHOST"
  // row expects capitals, since the message quotes the daemon's text and not the parsed URL, whose
  // host is in lower case. In "polled at the LAN address" the two URLs differ only by the final
  // "/", so here must be absent.
  const Case cases[] = {
      {"no status yet", std::nullopt, std::nullopt, false, kLocal,
       unavailable("Skeldrin isn't reachable",
                   "Waiting for the daemon at http://127.0.0.1:8825\u2026")},
      {"the error wins over a status", reporting("http://192.168.1.20:8825/", kOneLan),
       StatusClientError::unreachable("timed out"), false, kLocal,
       unavailable("Skeldrin isn't reachable",
                   "Can't reach the daemon at http://127.0.0.1:8825: timed out")},
      {"an error without a status", std::nullopt, StatusClientError::unreachable(" refused <b>"),
       true, kLocal,
       unavailable("Skeldrin isn't reachable",
                   "Can't reach the daemon at http://127.0.0.1:8825:  refused <b>")},
      {"an answer that is not a status", std::nullopt, StatusClientError::httpStatus(503), false,
       kLocal,
       unavailable("Skeldrin isn't reachable",
                   "Can't reach the daemon at http://127.0.0.1:8825: Daemon returned HTTP 503 "
                   "(Service Unavailable)")},
      {"a stale status", reporting("http://192.168.1.20:8825/", kOneLan), std::nullopt, true,
       kLocal,
       unavailable("Skeldrin isn't reachable",
                   "Waiting for the daemon at http://127.0.0.1:8825\u2026")},
      {"a LAN address", reporting("http://192.168.1.20:8825/", kOneLan), std::nullopt, false,
       kLocal, ready("http://192.168.1.20:8825/", std::nullopt, kLocal)},
      {"a LAN address with a warning",
       reporting("http://192.168.1.20:8825/", kOneLan, QString("Only on Wi-Fi.")), std::nullopt,
       false, kLocal, ready("http://192.168.1.20:8825/", QString("Only on Wi-Fi."), kLocal)},
      {"https", reporting("https://studio.local/", kOneLan), std::nullopt, false, kLocal,
       ready("https://studio.local/", std::nullopt, kLocal)},
      // The app polls the LAN address itself: it opens here too.
      {"polled at the LAN address", reporting("http://192.168.1.20:8825/", kOneLan), std::nullopt,
       false, QUrl("http://192.168.1.20:8825"), ready("http://192.168.1.20:8825/")},
      {"no LAN addresses, the daemon's reason",
       reporting("http://192.168.1.20:8825/", {}, QString("The LAN dashboard is off.")),
       std::nullopt, false, kLocal, unavailable(kOnlyHere, "The LAN dashboard is off.")},
      {"no LAN addresses, no reason", reporting("http://192.168.1.20:8825/"), std::nullopt, false,
       kLocal,
       unavailable(kOnlyHere,
                   "The daemon listens on http://192.168.1.20:8825/, which other "
                   "devices can't reach.")},
      {"127.0.0.1", reporting("http://127.0.0.1:8825", kOneLan), std::nullopt, false, kLocal,
       unavailable(kOnlyHere,
                   "The daemon listens on http://127.0.0.1:8825, which other devices "
                   "can't reach.")},
      {"localhost", reporting("http://localhost:8825", kOneLan), std::nullopt, false, kLocal,
       unavailable(kOnlyHere,
                   "The daemon listens on http://localhost:8825, which other devices "
                   "can't reach.")},
      {"[::1]", reporting("http://[::1]:8825", kOneLan, QString("why")), std::nullopt, false,
       kLocal, unavailable(kOnlyHere, "why")},
      {"LOCALHOST", reporting("http://LOCALHOST:8825", kOneLan), std::nullopt, false, kLocal,
       unavailable(kOnlyHere,
                   "The daemon listens on http://LOCALHOST:8825, which other devices "
                   "can't reach.")},
      {"a 127 name", reporting("http://127.example.net:8825/", kOneLan), std::nullopt, false,
       kLocal,
       unavailable(kOnlyHere,
                   "The daemon listens on http://127.example.net:8825/, which other "
                   "devices can't reach.")},
      {"ftp", reporting("ftp://host/", kOneLan), std::nullopt, false, kLocal,
       unavailable("No usable address", noWeb.arg("ftp://host/"))},
      {"no scheme", reporting("192.168.1.20:8825", kOneLan), std::nullopt, false, kLocal,
       unavailable("No usable address", noWeb.arg("192.168.1.20:8825"))},
      {"no host", reporting("http://", kOneLan), std::nullopt, false, kLocal,
       unavailable("No usable address", noWeb.arg("http://"))},
      {"empty", reporting(QString(""), kOneLan), std::nullopt, false, kLocal,
       unavailable("No usable address", noWeb.arg(""))},
      // The scheme is compared as the daemon wrote it.
      {"an upper-case scheme", reporting("HTTP://192.168.1.20:8825/", kOneLan), std::nullopt, false,
       kLocal, unavailable("No usable address", noWeb.arg("HTTP://192.168.1.20:8825/"))},
      {"an old daemon on loopback", reporting(std::nullopt, kOneLan), std::nullopt, false, kLocal,
       unavailable("Update the daemon",
                   "This daemon doesn't report its network address. Restart it from Settings "
                   "\u203a Fleet after updating Skeldrin.")},
      {"an old daemon on another 127 address", reporting(std::nullopt), std::nullopt, false,
       QUrl("http://127.0.0.2:8825"),
       unavailable("Update the daemon",
                   "This daemon doesn't report its network address. Restart it from Settings "
                   "\u203a Fleet after updating Skeldrin.")},
      {"an old daemon on another machine", reporting(std::nullopt), std::nullopt, false,
       QUrl("http://10.0.0.5:8825"), ready("http://10.0.0.5:8825")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PhoneDashboard got = PhoneDashboard::resolve(c.status, c.fetchError, c.stale, c.baseURL);
    EXPECT_EQ(got, c.want);
    // The comparison above already covers both texts; these two show which one differs. The guard
    // keeps a usable result, whose pointer is null, from being dereferenced.
    if (got.unavailable() && c.want.unavailable()) {
      EXPECT_EQ(got.unavailable()->title, c.want.unavailable()->title);
      EXPECT_EQ(got.unavailable()->message, c.want.unavailable()->message);
    }
  }
}

// Other spellings of this computer, and the addresses that mean every interface, are no address
// for a phone either: no QR code for them, whatever the daemon lists besides.
TEST(PhoneDashboardTest, NoCodeForAnyFormOfThisComputerOrTheUnspecifiedAddress) {
  const char* const reported[] = {
      "http://[::ffff:127.0.0.1]:8825/",
      "http://[::ffff:7f00:1]:8825/",
      "http://0.0.0.0:8825/",
      "http://[::]:8825/",
      "http://localhost.:8825/",
      "http://LOCALHOST.:8825/",
      "http://127.0.0.1.:8825/",
  };
  for (const char* url : reported) {
    SCOPED_TRACE(url);
    const QString text = QString::fromUtf8(url);
    EXPECT_EQ(PhoneDashboard::resolve(reporting(text, kOneLan), std::nullopt, false, kLocal),
              unavailable(kOnlyHere, QStringLiteral("The daemon listens on %1, which other "
                                                    "devices can't reach.")
                                         .arg(text)));
    // The daemon's own reason, when it gives one, is the message.
    EXPECT_EQ(PhoneDashboard::resolve(reporting(text, kOneLan, QString("Not on a network.")),
                                      std::nullopt, false, kLocal),
              unavailable(kOnlyHere, "Not on a network."));
  }
  // Nor is the address the app polls, when an older daemon reports none.
  for (const char* base : {"http://0.0.0.0:8825", "http://[::ffff:127.0.0.1]:8825"}) {
    SCOPED_TRACE(base);
    // The polled address passes through the same phone rule as a reported one. With the four exact
    // names alone, both of these would be offered to a phone as usable.
    const PhoneDashboard got =
        PhoneDashboard::resolve(reporting(std::nullopt), std::nullopt, false, QUrl(base));
    // An assertion that ends the test, because the next line dereferences the pointer, which is
    // null for a usable result.
    ASSERT_NE(got.unavailable(), nullptr);
    EXPECT_EQ(got.unavailable()->title, "Update the daemon");
  }
}

// The tables above compare through the same operator, so a field it ignored would let wrong
// results pass there. Each unequal pair differs in a single field: a note present or absent, the
// note's text, the url, the message, the title.
TEST(PhoneDashboardTest, EqualityTellsOutcomesApart) {
  EXPECT_NE(ready("http://192.168.1.20:8825/", QString("note")),
            ready("http://192.168.1.20:8825/"));
  EXPECT_NE(ready("http://192.168.1.20:8825/", QString("a")),
            ready("http://192.168.1.20:8825/", QString("b")));
  EXPECT_EQ(ready("http://192.168.1.20:8825/"), ready("http://192.168.1.20:8825/"));
  EXPECT_NE(ready("http://192.168.1.20:8825/"), ready("http://192.168.1.21:8825/"));
  EXPECT_EQ(unavailable("t", "m"), unavailable("t", "m"));
  EXPECT_NE(unavailable("t", "m"), unavailable("t", "m2"));
  EXPECT_NE(unavailable("t", "m"), unavailable("t2", "m"));
}

}  // namespace
}  // namespace skeldrin::app
