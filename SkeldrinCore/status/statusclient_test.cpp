/*
 * Checks the status client in two ways. The address rules, the URL building and the error texts
 * are pure functions and run through tables of input and expected output. The fetches run against
 * a test HTTP server: a test starts it, sets the next reply with Answer, then blocks in the local
 * fetch helper until the coroutine has its result. Expected failures are compared as whole
 * StatusClientError values, so kind, text and code must all match.
 */
#include "SkeldrinCore/status/statusclient.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>
#include <QElapsedTimer>

#include "SkeldrinCore/status/testing/printers.h"
#include "tests/support/http/server.h"
#include "tests/support/process/process.h"

namespace skeldrin::app::statusclient_test {
namespace {

using namespace std::chrono_literals;
using testsupport::http::Reply;
using StatusResult = std::expected<Status, StatusClientError>;

// The path is appended as it stands, so a caller can choose a base with no path, a bare slash, or
// a prefix with or without a closing slash.
QUrl urlOf(const testsupport::http::Server& server, const std::string& path = "") {
  return QUrl(QString::fromStdString(server.URL() + path));
}

// The null session makes the client create an ephemeral one for each call, so no case inherits a
// connection or cookie from the one before. The temporary client lives until waitFor returns, as
// both belong to one full expression.
StatusResult fetch(const QUrl& base, std::chrono::milliseconds deadline = StatusClient::timeout) {
  return QCoro::waitFor(StatusClient(base, nullptr, deadline).fetchStatus());
}

TEST(StatusClient, ParseBaseURLTakesHTTPAddressesAsTyped) {
  struct Case {
    QString typed;
    QString url;
  };
  // Trimming removes tabs and line ends as well as blanks, the scheme comes back in lower case,
  // and a closing slash in the path is kept, since statusURL copes with both forms.
  const Case cases[] = {
      {" \thttp://127.0.0.1:8825 \n", "http://127.0.0.1:8825"},
      {"HTTPS://fleet.example:8825", "https://fleet.example:8825"},
      {"http://127.0.0.1:8825/fleet/", "http://127.0.0.1:8825/fleet/"},
      {"http://[::1]:8825", "http://[::1]:8825"},
      {"http://mini.local", "http://mini.local"},
  };
  for (const Case& c : cases) {
    const auto url = StatusClient::parseBaseURL(c.typed);
    ASSERT_TRUE(url) << c.typed.toStdString();
    EXPECT_EQ(url->toString(), c.url);
  }
}

TEST(StatusClient, ParseBaseURLRefusesWhatIsNoDaemonAddress) {
  struct Case {
    QString typed;
    QString refused;  // the trimmed text
  };
  const Case cases[] = {
      {"ftp://127.0.0.1:8825", "ftp://127.0.0.1:8825"},
      {"localhost:8825", "localhost:8825"},  // a scheme "localhost"
      {"127.0.0.1:8825", "127.0.0.1:8825"},
      {"http://", "http://"},
      {"", ""},
      {"  \n", ""},
      {"http://exa mple:8825", "http://exa mple:8825"},
      // A query or fragment would land in the middle of every request path.
      {"http://127.0.0.1:8825/?token=x", "http://127.0.0.1:8825/?token=x"},
      {"http://127.0.0.1:8825#top", "http://127.0.0.1:8825#top"},
  };
  for (const Case& c : cases) {
    const auto url = StatusClient::parseBaseURL(c.typed);
    // The message is evaluated only when the assertion fails, which is just when url holds a value
    // to dereference.
    ASSERT_FALSE(url) << c.typed.toStdString() << " gave " << url->toString().toStdString();
    EXPECT_EQ(url.error(), StatusClientError::invalidURL(c.refused));
    EXPECT_EQ(url.error().description(), "Invalid daemon URL: " + c.refused);
  }
  EXPECT_EQ(StatusClient::defaultBaseURL, "http://127.0.0.1:8825");
  // The built-in default has to pass the same rules as a typed address.
  EXPECT_TRUE(StatusClient::parseBaseURL(StatusClient::defaultBaseURL));
}

TEST(StatusClient, StatusURLAddsExactlyOneSlash) {
  const std::pair<QString, QString> cases[] = {
      {"http://127.0.0.1:8825", "http://127.0.0.1:8825/api/status"},
      {"http://127.0.0.1:8825/", "http://127.0.0.1:8825/api/status"},
      {"http://127.0.0.1:8825/x", "http://127.0.0.1:8825/x/api/status"},
      {"http://127.0.0.1:8825/x/", "http://127.0.0.1:8825/x/api/status"},
      {"http://127.0.0.1:8825/a%20b", "http://127.0.0.1:8825/a%20b/api/status"},
  };
  // Compared in encoded form, so a lost or doubled escape in a%20b would show up as a difference.
  for (const auto& [base, want] : cases)
    EXPECT_EQ(StatusClient(QUrl(base)).statusURL().toString(QUrl::FullyEncoded), want)
        << base.toStdString();
}

TEST(StatusClient, ErrorTexts) {
  // 421 has a reason phrase of its own, while 599 has no registered one, so the text expected for
  // it names only the class of the status.
  const std::pair<StatusClientError, QString> cases[] = {
      {StatusClientError::invalidURL("ftp://x"), "Invalid daemon URL: ftp://x"},
      {StatusClientError::unreachable("host not found"), "Daemon unreachable: host not found"},
      {StatusClientError::httpStatus(421), "Daemon returned HTTP 421 (Misdirected Request)"},
      {StatusClientError::httpStatus(599), "Daemon returned HTTP 599 (Server Error)"},
      {StatusClientError::decode("missing key \"x\""),
       "Unexpected response from daemon: missing key \"x\""},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(error.description(), text);
  // Equality covers kind, text and code. The last pair shares its text "x" and its code 0, so it
  // differs by kind alone.
  EXPECT_EQ(StatusClientError::httpStatus(500), StatusClientError::httpStatus(500));
  EXPECT_NE(StatusClientError::httpStatus(500), StatusClientError::decode("500"));
  EXPECT_NE(StatusClientError::unreachable("x"), StatusClientError::decode("x"));
}

TEST(StatusClient, DescribesTransportFailures) {
  // "ignored" stands where the transport's own text goes and must not appear for a code that
  // describe words itself. The closed connection has no case there, so its text comes through
  // unchanged. Two different deadlines show that the duration is read from the error.
  const std::pair<URLError, QString> cases[] = {
      {{QNetworkReply::TimeoutError, "ignored", 5s}, "request timed out after 5s"},
      {{QNetworkReply::TimeoutError, "ignored", 250ms}, "request timed out after 250ms"},
      {{QNetworkReply::ConnectionRefusedError, "ignored", 5s},
       "connection refused (is the daemon running?)"},
      {{QNetworkReply::HostNotFoundError, "ignored", 5s}, "host not found"},
      {{QNetworkReply::TemporaryNetworkFailureError, "ignored", 5s}, "no network connection"},
      {{QNetworkReply::NetworkSessionFailedError, "ignored", 5s}, "no network connection"},
      {{QNetworkReply::RemoteHostClosedError, "Connection closed", 5s}, "Connection closed"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(StatusClient::describe(error), text);
}

TEST(StatusClient, AnswersOfTheDaemon) {
  testsupport::http::Server server;
  ASSERT_TRUE(server.Start());
  struct Case {
    const char* what;
    Reply reply;
    std::optional<StatusClientError> error;  // none: decodes
  };
  // For a status outside 200 to 299 the expected error holds just the code: nothing from the JSON
  // error bodies reaches it, and the Location header is not followed.
  const Case cases[] = {
      {"every key is optional", {.status = 200, .body = "{}"}, std::nullopt},
      {"a JSON error body is not read",
       {.status = 404, .body = R"({"error":"gone"})"},
       StatusClientError::httpStatus(404)},
      {"the Host refused",
       {.status = 421, .body = R"({"error":"host x is not served here"})"},
       StatusClientError::httpStatus(421)},
      {"a failure without a body", {.status = 500}, StatusClientError::httpStatus(500)},
      {"a redirect is an answer",
       {.status = 307, .headers = {{"Location", "/elsewhere"}}},
       StatusClientError::httpStatus(307)},
  };
  for (const Case& c : cases) {
    server.Answer(c.reply);
    const StatusResult r = fetch(urlOf(server));
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error)) << c.what;
    } else {
      // An empty object sets no field, so the result must equal a default-constructed Status.
      EXPECT_EQ(r, Status{}) << c.what;
    }
  }

  // A body that is no snapshot: the decoder's own explanation.
  for (const char* body : {"[]", "not json", R"({"slots":"many"})"}) {
    server.Answer({.status = 200, .body = body});
    // The expected text comes from calling the decoder directly, so a change in its wording does
    // not break this test; what is checked is that the explanation passes through the pool thread
    // and the client unaltered.
    const auto decoded = Status::decode(body);
    ASSERT_FALSE(decoded) << body;
    EXPECT_EQ(fetch(urlOf(server)),
              std::unexpected(StatusClientError::decode(decoded.error().description())))
        << body;
  }
}

TEST(StatusClient, AsksForJSONWithNothingElse) {
  testsupport::http::Server server;
  ASSERT_TRUE(server.Start());
  server.Answer({.status = 200, .body = "{}"});
  for (const std::string prefix : {"", "/", "/fleet", "/fleet/"}) {
    ASSERT_TRUE(fetch(urlOf(server, prefix)));
  }
  const auto seen = server.Requests();
  // This has to be an ASSERT: the loop below indexes targets by position in seen, and a fifth
  // request would read past the array.
  ASSERT_EQ(seen.size(), 4u);
  const char* targets[] = {"/api/status", "/api/status", "/fleet/api/status", "/fleet/api/status"};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].target, targets[i]);
    EXPECT_EQ(seen[i].Header("Accept"), "application/json");
    // A status request is a plain read, so it must carry neither credentials nor this extra
    // header.
    EXPECT_FALSE(seen[i].Has("X-Skeldrin-Request"));
    EXPECT_FALSE(seen[i].Has("Authorization"));
    EXPECT_FALSE(seen[i].Has("Cookie"));
    EXPECT_EQ(seen[i].body, "");
  }
}

TEST(StatusClient, NothingListening) {
  const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(testsupport::process::UnusedPort()));
  const StatusResult r = fetch(base);
  // Follows one failure along the whole chain: ConnectionRefusedError becomes the short text in
  // describe, fetch wraps it as unreachable, and description() adds the prefix.
  EXPECT_EQ(r, std::unexpected(
                   StatusClientError::unreachable("connection refused (is the daemon running?)")));
  EXPECT_EQ(r.error().description(),
            "Daemon unreachable: connection refused (is the daemon running?)");
}

TEST(StatusClient, TheDeadlineCoversTheWholeExchange) {
  testsupport::http::Server server;
  ASSERT_TRUE(server.Start());
  // No answer at all, and an answer whose body never ends though a byte comes every 20 ms.
  const Reply replies[] = {{.hang = true}, {.status = 200, .body = "{ ", .trickle = 20ms}};
  // The trickling reply tells a total deadline from an inactivity timeout: with a byte every 20
  // ms, a silence of 200 ms never occurs, so a timer restarted by each byte would not fire.
  for (const Reply& reply : replies) {
    server.Answer(reply);
    QElapsedTimer clock;
    clock.start();
    const StatusResult r = fetch(urlOf(server), 200ms);
    EXPECT_EQ(r, std::unexpected(StatusClientError::unreachable("request timed out after 200ms")));
    // The lower bound shows that the request was not given up early, the upper one that the
    // deadline passed in was used instead of the default.
    EXPECT_GE(clock.elapsed(), 200);
    EXPECT_LT(clock.elapsed(), 4000);  // well before the default of 5 s
  }
}

TEST(StatusClient, AnAnswerPastTheCapEndsAsItArrives) {
  testsupport::http::Server server;
  ASSERT_TRUE(server.Start());
  // 64 << 10 is 65536, so this is the start of a JSON text of 64 KiB whose string is never closed.
  const std::string chunk = R"({"host":")" + std::string(64 << 10, 'a');
  // Well-formed JSON, so only its size can get it refused: 9 bytes before the filler and 2 after
  // it put it 11 bytes past the cap.
  std::string announced = R"({"host":")" + std::string(StatusClient::maxBodyBytes, 'a') + R"("})";
  struct Case {
    const char* what;
    Reply reply;
  };
  // The declared length in the third case is the cap plus one, the smallest that must be refused.
  // In the last case the cap wins over the status: the transport reports an error, so fetch never
  // gets to look at the 500.
  const Case cases[] = {
      {"a body without a length that never ends", {.status = 200, .body = chunk, .flood = true}},
      {"a length past the cap", {.status = 200, .body = announced}},
      // Only a part is sent before the connection closes: refused on the head's word alone.
      {"a length past the cap, unread",
       {.status = 200,
        .body = chunk,
        .declaredLength = static_cast<size_t>(StatusClient::maxBodyBytes) + 1}},
      {"an error status with an endless body", {.status = 500, .body = chunk, .flood = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.Answer(c.reply);
    // The deadline is only a backstop: the cap ends the request long before it.
    const StatusResult r = fetch(urlOf(server), 60s);
    EXPECT_EQ(r, std::unexpected(StatusClientError::decode("the answer is larger than 8 MiB")));
  }
  EXPECT_EQ(StatusClientError::decode("the answer is larger than 8 MiB").description(),
            "Unexpected response from daemon: the answer is larger than 8 MiB");

  // Just below the cap, an answer still reads (blanks fill it: no one text may be that long).
  const std::string host = R"({"host":")" + std::string(1000, 'a') + R"(")";
  // The host part is 9 + 1000 + 1 = 1010 bytes; with the blanks and the closing brace the body
  // comes to exactly maxBodyBytes, so a body of that very size must still be accepted.
  const std::string whole =
      host + std::string(StatusClient::maxBodyBytes - host.size() - 1, ' ') + "}";
  server.Answer({.status = 200, .body = whole});
  const StatusResult r = fetch(urlOf(server), 60s);
  ASSERT_TRUE(r) << r.error().description().toStdString();
  EXPECT_EQ(r->host.size(), 1000u);
}

TEST(StatusClient, ManyFetchesAtOnceOnOneClient) {
  testsupport::http::Server server;
  ASSERT_TRUE(server.Start());
  server.Answer({.status = 200, .body = R"({"version":"1.2.3"})"});
  const StatusClient client(urlOf(server));
  std::vector<QCoro::Task<StatusResult>> tasks;
  // A QCoro task starts running when it is created, not when it is awaited, so all eight fetches
  // are begun before the first wait below.
  for (int i = 0; i < 8; ++i)
    tasks.push_back(client.fetchStatus());
  for (auto& t : tasks) {
    // A task can be moved but not copied, hence the std::move. While this one is waited for, the
    // event loop also carries the others forward.
    const StatusResult r = QCoro::waitFor(std::move(t));
    ASSERT_TRUE(r) << r.error().description().toStdString();
    EXPECT_EQ(r->version, "1.2.3");
  }
  // Eight requests for eight fetches: calls that overlap are not merged, nor answered from an
  // earlier result.
  EXPECT_EQ(server.Requests().size(), 8u);
}

}  // namespace
}  // namespace skeldrin::app::statusclient_test
