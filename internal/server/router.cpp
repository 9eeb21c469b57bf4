/*
 * Turns patterns into lists of typed segments and picks, for each request, the most specific route
 * that fits. Handle parses a pattern once and appends it to routes_; ServeHTTP cleans the path,
 * asks Find for a match, and then redirects, refuses, or stores the path values and calls the
 * route's handler. Matching runs on the still escaped path and decodes one segment at a time, so
 * an escaped slash never splits a segment. A Match points into routes_ and nothing is locked, so
 * all Handle calls must come before the first request.
 */
#include "internal/server/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "internal/server/urls.h"

namespace skeldrin::server {
namespace {

// The view in rest points into the caller's path and is valid only as long as that is.
struct PathSegment {
  std::string text;    // decoded
  bool slash = false;  // the trailing slash of the path rather than a named segment
  std::string_view rest;
};

// The first segment of a path that begins with "/", and what follows it.
PathSegment FirstSegment(std::string_view path) {
  if (path == "/") return {"/", true, {}};
  path.remove_prefix(1);
  // Without another slash find gives npos, which min turns into the path's end: "/a/b" yields "a"
  // and rest "/b", then "b" and an empty rest.
  size_t i = std::min(path.find('/'), path.size());
  return {PathUnescape(path.substr(0, i)), false, path.substr(i)};
}

}  // namespace

// Parses "GET /files/{rest...}" into method "GET", a Literal "files" and a Multi "rest". A
// malformed pattern throws before routes_ is touched. Duplicates are not refused; the one added
// first wins.
void Router::Handle(std::string_view pattern, Handler h) {
  Route rt;
  rt.h = std::move(h);
  size_t sp = pattern.find(' ');
  std::string_view path = pattern;
  if (sp != std::string_view::npos) {
    rt.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
  }
  if (path.empty() || path[0] != '/') {
    throw std::invalid_argument("router pattern must begin with /: " + std::string(pattern));
  }
  std::string_view rest = path.substr(1);
  while (true) {
    size_t i = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, i);
    bool last = i == rest.size();
    if (seg.empty()) {
      // A trailing slash: everything below.
      if (!last) throw std::invalid_argument("empty segment in pattern " + std::string(pattern));
      // The empty name tells MatchPath to store no value for the remainder.
      rt.segs.push_back({Kind::Multi, ""});
      break;
    }
    if (seg.front() == '{' && seg.back() == '}') {
      std::string name(seg.substr(1, seg.size() - 2));
      if (name == "$") {
        if (!last) throw std::invalid_argument("{$} must end pattern " + std::string(pattern));
        rt.segs.push_back({Kind::Literal, "/"});
        break;
      }
      if (name.size() > 3 && name.ends_with("...")) {
        if (!last) throw std::invalid_argument("{x...} must end pattern " + std::string(pattern));
        rt.segs.push_back({Kind::Multi, name.substr(0, name.size() - 3)});
        break;
      }
      rt.segs.push_back({Kind::Wildcard, name});
    } else {
      // Decoded like the request's segments, so that both sides compare in the same form.
      rt.segs.push_back({Kind::Literal, PathUnescape(seg)});
    }
    if (last) break;
    rest = rest.substr(i + 1);
  }
  routes_.push_back(std::move(rt));
}

// Walks segments and path in step. Values are gathered locally and m is written only on success,
// so a failed match leaves it as it was.
bool Router::MatchPath(const Route& rt, std::string_view path, Match& m) {
  std::map<std::string, std::string> values;
  std::string_view rest = path;
  for (const Segment& seg : rt.segs) {
    // The path ended before the pattern: "/static" leaves nothing for the Multi of "/static/",
    // while "/static/" still leaves "/".
    if (rest.empty()) return false;
    if (seg.kind == Kind::Multi) {
      if (!seg.text.empty()) values[seg.text] = PathUnescape(rest.substr(1));
      rest = {};
      break;
    }
    PathSegment s = FirstSegment(rest);
    rest = s.rest;
    if (seg.kind == Kind::Literal) {
      bool wantSlash = seg.text == "/";
      if (s.slash != wantSlash || (!wantSlash && s.text != seg.text)) return false;
    } else {
      if (s.slash) return false;
      values[seg.text] = s.text;
    }
  }
  // Something is left over, as the final "/" of "/healthz/" is against "/healthz".
  if (!rest.empty()) return false;
  m.route = &rt;
  m.values = std::move(values);
  return true;
}

Router::Match Router::MatchMethod(std::string_view method, std::string_view path) const {
  Match best;
  for (const Route& rt : routes_) {
    if (rt.method != method) continue;
    Match m;
    if (!MatchPath(rt, path, m)) continue;
    if (best.route) {
      const auto& a = rt.segs;
      const auto& b = best.route->segs;
      bool better = false;
      for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        // The first position where the kinds differ decides, by the numeric order of Kind:
        // "/api/drain" beats "/api/" because Literal (2) exceeds Multi (0) at the second segment.
        // With no difference the earlier route stays.
        if (a[i].kind != b[i].kind) {
          better = a[i].kind > b[i].kind;
          break;
        }
      }
      if (!better) continue;
    }
    best = std::move(m);
  }
  return best;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  if (!method.empty()) {
    if (Match m = MatchMethod(method, path); m.route) return m;
    if (method == "HEAD") {
      if (Match m = MatchMethod("GET", path); m.route) return m;
    }
  }
  return MatchMethod("", path);
}

// Tells whether the route names this very path instead of covering it from above. "/static/" has
// two segments and two slashes, so it is exact; "/static/app.js" and "/static/a/" are only below
// it.
bool Router::Exact(const Match& m, std::string_view path) {
  if (!m.route) return false;
  if (m.route->segs.back().kind != Kind::Multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return m.route->segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

std::vector<std::string> Router::AllowedMethods(std::string_view path) const {
  std::set<std::string> methods;
  auto collect = [&](std::string_view p) {
    for (const Route& rt : routes_) {
      if (rt.method.empty()) continue;
      Match m;
      if (!MatchPath(rt, p, m)) continue;
      methods.insert(rt.method);
      if (rt.method == "GET") methods.insert("HEAD");
    }
  };
  collect(path);
  // The slashed form counts too, so POST /static is told about GET /static/ with a 405 instead of
  // getting a 404.
  if (!path.ends_with('/')) collect(std::string(path) + "/");
  return {methods.begin(), methods.end()};
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string escaped = r.rawPath.empty() ? "/" : r.rawPath;
  std::string path = CleanPath(escaped);
  std::string query = r.rawQuery.empty() ? "" : "?" + r.rawQuery;
  // Looked up before the redirect for an unclean path, so that "//api" goes to "/api/" in one
  // step, not two.
  Match m = Find(r.method, path);
  if (!Exact(m, path) && !path.ends_with('/')) {
    std::string withSlash = path + "/";
    // Needs an exact match: "/api/nothing/" is merely below "/api/", so "/api/nothing" is served
    // and not redirected.
    if (Exact(Find(r.method, withSlash), withSlash)) {
      Redirect(w, r, withSlash + query, 301);
      return;
    }
  }
  if (path != escaped) {
    Redirect(w, r, path + query, 301);
    return;
  }
  if (!m.route) {
    std::vector<std::string> allowed = AllowedMethods(path);
    if (allowed.empty()) {
      NotFound(w);
      return;
    }
    std::string allow;
    for (const auto& a : allowed)
      allow += (allow.empty() ? "" : ", ") + a;
    w.Header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  r.pathValues = std::move(m.values);
  m.route->h(w, r);
}

}  // namespace skeldrin::server
