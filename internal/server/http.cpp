#include "internal/server/http.h"

#include <strings.h>
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/httpstatus.h"
#include "internal/server/urls.h"

namespace skeldrin::server {

namespace {

int CompareFold(std::string_view a, std::string_view b) {
  int c = ::strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

using Field = std::pair<std::string, std::string>;

// The fields of name: a range of fields, empty where they would go.
std::pair<size_t, size_t> Group(const std::vector<Field>& fields, std::string_view name) {
  auto lo = std::lower_bound(fields.begin(), fields.end(), name,
                             [](const Field& f, auto n) { return CompareFold(f.first, n) < 0; });
  auto hi = lo;
  while (hi != fields.end() && CompareFold(hi->first, name) == 0)
    ++hi;
  return {static_cast<size_t>(lo - fields.begin()), static_cast<size_t>(hi - fields.begin())};
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  auto [lo, hi] = Group(fields_, name);
  return lo == hi ? "" : fields_[lo].second;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  auto [lo, hi] = Group(fields_, name);
  std::vector<std::string> out;
  for (size_t i = lo; i < hi; ++i)
    out.push_back(fields_[i].second);
  return out;
}

bool Headers::Has(std::string_view name) const {
  auto [lo, hi] = Group(fields_, name);
  return lo != hi;
}

void Headers::Set(std::string_view name, std::string value) {
  auto [lo, hi] = Group(fields_, name);
  if (lo == hi) {
    fields_.emplace(fields_.begin() + static_cast<ptrdiff_t>(lo), std::string(name),
                    std::move(value));
    return;
  }
  fields_[lo].second = std::move(value);
  fields_.erase(fields_.begin() + static_cast<ptrdiff_t>(lo + 1),
                fields_.begin() + static_cast<ptrdiff_t>(hi));
}

void Headers::Add(std::string_view name, std::string value) {
  auto [lo, hi] = Group(fields_, name);
  std::string key = lo == hi ? std::string(name) : fields_[lo].first;
  fields_.emplace(fields_.begin() + static_cast<ptrdiff_t>(hi), std::move(key), std::move(value));
}

void Headers::Del(std::string_view name) {
  auto [lo, hi] = Group(fields_, name);
  fields_.erase(fields_.begin() + static_cast<ptrdiff_t>(lo),
                fields_.begin() + static_cast<ptrdiff_t>(hi));
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues.find(std::string(name));
  return it == pathValues.end() ? "" : it->second;
}

std::string Request::QueryValue(std::string_view name) const {
  for (const auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == name) return v;
  }
  return "";
}

void Error(ResponseWriter& w, std::string_view msg, int code) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(std::string(msg) + "\n");
}

void NotFound(ResponseWriter& w) {
  Error(w, "404 page not found", 404);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  Headers& h = w.Header();
  bool hadType = h.Has("Content-Type");
  h.Set("Location", std::string(url));
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (!hadType && getOrHead) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!hadType && r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(url) + "\">" + std::string(base::HTTPStatusText(code)) +
            "</a>.\n\n");
  }
}

}  // namespace skeldrin::server
