/*
 * Checks the router's answers through a Served test server: which route wins, which values it
 * receives, and when a request ends in a redirect, 404 or 405. Named handlers write their own name
 * and path values, so a response body shows both the chosen route and what it captured. Most tests
 * share the table from APILikeRouter, whose patterns overlap on purpose; the last one calls Handle
 * directly.
 */
#include "internal/server/router.h"

#include <gtest/gtest.h>

#include "internal/server/testutil.h"

namespace skeldrin::server {
namespace {

using testutil::Served;

// Each route answers with its own name and the path values it saw.
Handler Named(std::string name) {
  // For the recycle route with name "runner-1" the body is "recycle name=runner-1"; a route
  // without values answers just its name. Status 200 is implied, as no header is written first.
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.pathValues)
      out += " " + k + "=" + v;
    w.Write(out);
  };
}

// Holds one or more of each pattern form: "{$}", trailing slash, plain literals, a wildcard and a
// rest. The tests' lambdas copy the shared pointer, which keeps the router alive while the server
// uses it.
std::shared_ptr<Router> APILikeRouter() {
  auto rt = std::make_shared<Router>();
  rt->Handle("GET /{$}", Named("index"));
  rt->Handle("GET /static/", Named("static"));
  rt->Handle("GET /healthz", Named("healthz"));
  rt->Handle("GET /api/status", Named("status"));
  rt->Handle("POST /api/slots/{name}/recycle", Named("recycle"));
  rt->Handle("POST /api/drain", Named("drain"));
  // These method-less twins of the POST routes show that the request's own method is tried first;
  // "/api/" then takes whatever else lies below it.
  rt->Handle("/api/slots/{name}/recycle", Named("recycle-any"));
  rt->Handle("/api/drain", Named("drain-any"));
  rt->Handle("/api/", Named("api-fallback"));
  rt->Handle("GET /files/{rest...}", Named("files"));
  return rt;
}

TEST(Router, RoutesByMethodAndPath) {
  auto rt = APILikeRouter();
  Served s([rt](ResponseWriter& w, Request& r) { rt->ServeHTTP(w, r); });
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow = "";
    std::string location = "";
  };
  const std::string notFound = "404 page not found\n";
  const std::string notAllowed = "Method Not Allowed\n";
  // Rows worth keeping when the table changes: "a%2Fb" is one segment and reaches recycle, while
  // "a/b" is two and falls to "/api/"; "%61pi" equals the literal "api" once decoded;
  // "/index.html" shows that "{$}" takes the bare slash alone; and POST /static is refused by
  // method, not redirected, since no POST route has the slashed form.
  for (const Case& c : std::vector<Case>{
           {"GET", "/", 200, "index"},
           {"GET", "/?x=1", 200, "index"},
           {"GET", "/index.html", 404, notFound},
           {"DELETE", "/", 405, notAllowed, "GET, HEAD"},
           {"POST", "/healthz", 405, notAllowed, "GET, HEAD"},
           {"GET", "/healthz", 200, "healthz"},
           {"GET", "/healthz/", 404, notFound},
           {"GET", "/api/status", 200, "status"},
           // A method-less pattern catches what no method pattern takes: no 405 here.
           {"POST", "/api/status", 200, "api-fallback"},
           {"POST", "/api/drain", 200, "drain"},
           {"GET", "/api/drain", 200, "drain-any"},
           {"PUT", "/api/drain", 200, "drain-any"},
           {"GET", "/api/drain/", 200, "api-fallback"},
           {"GET", "/api/nothing", 200, "api-fallback"},
           {"GET", "/api/", 200, "api-fallback"},
           {"POST", "/api/slots/runner-1/recycle", 200, "recycle name=runner-1"},
           {"POST", "/api/slots/a%2Fb/recycle", 200, "recycle name=a/b"},
           {"POST", "/api/slots/r%C3%A9%20x/recycle", 200, "recycle name=r\xC3\xA9 x"},
           {"GET", "/api/slots/runner-1/recycle", 200, "recycle-any name=runner-1"},
           {"POST", "/api/slots/a/b/recycle", 200, "api-fallback"},
           {"GET", "/%61pi/status", 200, "status"},
           {"GET", "/static/app.js", 200, "static"},
           {"GET", "/static/", 200, "static"},
           {"POST", "/static/app.js", 405, notAllowed, "GET, HEAD"},
           {"POST", "/static", 405, notAllowed, "GET, HEAD"},
           {"GET", "/files/a/b%20c", 200, "files rest=a/b c"},
           {"GET", "/nothing", 404, notFound},
           {"POST", "/nothing", 404, notFound},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = s.Do(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Allow"), c.allow);
    // No handler in this table sends 404 or 405, so these come from the router itself, in plain
    // text.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, RedirectsToTheCleanPath) {
  auto rt = APILikeRouter();
  Served s([rt](ResponseWriter& w, Request& r) { rt->ServeHTTP(w, r); });
  struct Case {
    std::string method, target, location;
  };
  // The query must survive both kinds of redirect. In the last row ".." removes "a%2Fb" whole,
  // because an escaped slash does not separate segments. "/api/slots//recycle" is redirected
  // although "/api/" would match its clean form: cleaning goes before serving.
  for (const Case& c : std::vector<Case>{
           {"GET", "/static", "/static/"},
           {"GET", "/api", "/api/"},
           {"GET", "/api?x=1", "/api/?x=1"},
           {"GET", "//healthz", "/healthz"},
           {"GET", "/./healthz?x=1", "/healthz?x=1"},
           {"GET", "/static/../api/status", "/api/status"},
           {"POST", "/api/slots//recycle", "/api/slots/recycle"},
           {"POST", "/api/slots/a%2Fb/../x/recycle", "/api/slots/x/recycle"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = s.Do(c.method, c.target);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.Header("Location"), c.location);
  }
}

TEST(Router, HeadIsAnsweredByGetRoutesWithoutBody) {
  auto rt = APILikeRouter();
  Served s([rt](ResponseWriter& w, Request& r) { rt->ServeHTTP(w, r); });
  // No HEAD pattern exists, so Find falls back to the GET route, whose handler still writes the 7
  // bytes of "healthz".
  auto res = s.Do("HEAD", "/healthz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.Header("Content-Length"), "7");  // the length GET would send

  // Only GET patterns answer HEAD; a POST route still says which methods it takes.
  res = s.Do("HEAD", "/api/slots/x/recycle");
  EXPECT_EQ(res.status, 200);  // the method-less pattern
  // A second router without method-less patterns is needed to reach the 405 at all. Allow lists
  // POST alone, because HEAD is added only beside GET.
  auto rt2 = std::make_shared<Router>();
  rt2->Handle("POST /only", Named("only"));
  Served s2([rt2](ResponseWriter& w, Request& r) { rt2->ServeHTTP(w, r); });
  res = s2.Do("HEAD", "/only");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.Header("Allow"), "POST");
}

// One pattern for each refusal in Handle: no leading slash after the method, an empty segment in
// the middle, and "{$}" or a rest segment that is not the last.
TEST(Router, RefusesMalformedPatterns) {
  Router rt;
  EXPECT_THROW(rt.Handle("GET healthz", Named("x")), std::invalid_argument);
  EXPECT_THROW(rt.Handle("/a//b", Named("x")), std::invalid_argument);
  EXPECT_THROW(rt.Handle("/{$}/x", Named("x")), std::invalid_argument);
  EXPECT_THROW(rt.Handle("/{rest...}/x", Named("x")), std::invalid_argument);
}

}  // namespace
}  // namespace skeldrin::server
