/*
 * Runs daemonStatusJSON against a local HTTP server and compares the text it returns. The cases
 * cover the answer's status and bytes, the path built from the base URL, and a daemon that is not
 * there. QCoro::waitFor spins an event loop until the task ends, so each call is a complete
 * request.
 */
#include "Skeldrin/shell/daemonstatus.h"

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "tests/support/http/server.h"

namespace skeldrin::app {
namespace {

namespace http = testsupport::http;

TEST(DaemonStatusJSONTest, WhatTheDaemonAnswered) {
  struct Case {
    const char* name;
    http::Reply reply;
    QString want;
  };
  // In the invalid text, \xff and \xfe each become one U+FFFD, and so does \xc3, a lead byte with
  // no continuation after it.
  const Case cases[] = {
      {"a document, as served",
       {200, R"({"host":"mini","slots":[]})"},
       R"({"host":"mini","slots":[]})"},
      {"an empty 200 is the empty text", {200, ""}, ""},
      {"invalid UTF-8 is replaced, not refused",
       {200, "{\"host\":\"m\xff\xfei\",\"x\":\"\xc3\"}"},
       QStringLiteral(u"{\"host\":\"m\uFFFD\uFFFDi\",\"x\":\"\uFFFD\"}")},
      {"not found", {404, R"({"error":"not found"})"}, "daemon status unavailable: HTTP 404"},
      {"a server error with a document",
       {500, R"({"host":"mini"})"},
       "daemon status unavailable: HTTP 500"},
      {"another success is not the document", {204, ""}, "daemon status unavailable: HTTP 204"},
  };
  http::Server server;
  ASSERT_TRUE(server.Start());
  const QUrl base(QString::fromStdString(server.URL()));
  for (const Case& c : cases) {
    server.Answer(c.reply);
    EXPECT_EQ(QCoro::waitFor(daemonStatusJSON(base)), c.want) << c.name;
  }
  for (const http::Request& r : server.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/status");
  }
}

TEST(DaemonStatusJSONTest, TheStatusPathFollowsTheBasePath) {
  http::Server server;
  ASSERT_TRUE(server.Start());
  server.Answer({200, "{}"});
  // The base may end in a slash or not: "/proxy" and "/proxy/" must both lead to
  // /proxy/api/status.
  for (const std::string suffix : {"", "/", "/proxy", "/proxy/"}) {
    const QUrl base(QString::fromStdString(server.URL() + suffix));
    EXPECT_EQ(QCoro::waitFor(daemonStatusJSON(base)), "{}") << suffix;
  }
  std::vector<std::string> paths;
  for (const http::Request& r : server.Requests())
    paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/status", "/api/status", "/proxy/api/status",
                                             "/proxy/api/status"}));
}

TEST(DaemonStatusJSONTest, NoDaemonRunning) {
  http::Server server;
  ASSERT_TRUE(server.Start());
  const QUrl base(QString::fromStdString(server.URL()));
  // The URL was taken while the server ran, so after the stop it names a port where connections
  // are refused.
  server.Stop();
  const QString text = QCoro::waitFor(daemonStatusJSON(base));
  EXPECT_TRUE(text.startsWith("daemon status unavailable: ")) << text.toStdString();
  EXPECT_TRUE(text.contains("refused", Qt::CaseInsensitive)) << text.toStdString();
  // An "HTTP" here would mean that some server had answered.
  EXPECT_FALSE(text.contains("HTTP")) << text.toStdString();
}

}  // namespace
}  // namespace skeldrin::app
