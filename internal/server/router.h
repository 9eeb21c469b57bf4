#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/http.h"

namespace skeldrin::server {

// Routes requests by method and path.
//
// A pattern is "[METHOD ]PATH". PATH is made of "/"-separated segments: literals, "{name}" (one
// segment, available as Request::PathValue), and as the last segment "{name...}" (the rest of
// the path) or "{$}" (only the path ending in a slash). A PATH ending in "/" matches that path
// and everything below it. "GET" patterns answer HEAD too; a pattern without a method answers
// every method. Of the patterns that match, the most specific wins: one for the request's method
// before one for any method, then literal segments before wildcards before the rest of a path.
//
// Request paths are cleaned first: dot segments and repeated slashes are redirected (301) to the
// clean path, and a path without its trailing slash is redirected to it when only that form
// matches. A path that some pattern matches for another method gets 405 with an Allow header;
// any other path gets 404.
class Router {
 public:
  void Handle(std::string_view pattern, Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  enum class Kind { Multi = 0, Wildcard = 1, Literal = 2 };
  struct Segment {
    Kind kind;
    std::string text;  // a literal's text ("/" for "{$}") or a wildcard's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segs;
    Handler h;
  };
  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> values;
  };

  static bool MatchPath(const Route& rt, std::string_view path, Match& m);
  Match MatchMethod(std::string_view method, std::string_view path) const;
  Match Find(std::string_view method, std::string_view path) const;
  static bool Exact(const Match& m, std::string_view path);
  std::vector<std::string> AllowedMethods(std::string_view path) const;

  std::vector<Route> routes_;
};

}  // namespace skeldrin::server
