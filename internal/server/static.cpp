/*
 * Answers GET-style requests for a tree of files, whole or in byte ranges. The handler from
 * staticFiles strips the URL prefix, settles redirects and 404s, and passes the file's bytes to
 * ServeContent. That asks ParseRange which parts are wanted, then picks one of four replies: the
 * whole file, a single part, a multipart body or an error. The functions share no mutable state,
 * so what one reply needs lives in its own call.
 */
#include "internal/server/static.h"
#include "internal/base/strings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/fleet/fleet.h"
#include "internal/server/urls.h"

namespace skeldrin::server {
namespace {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// A redirect relative to the request's own path, as file servers answer for folders.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  // The query survives the redirect: "./" with the query "v=2" becomes "./?v=2".
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first non-digit, so "12x" is refused only by comparing end.
  // Overflow shows up in ec. A minus sign is accepted, which leaves negative values to the caller.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct RangeError {
  std::string text;
  // Set when the header was well formed but lay wholly past the end; the 416 reply then also
  // states the file's size.
  bool noOverlap = false;
};

// The ranges of a "bytes=" Range header against a body of size bytes. Ranges that start past
// the end are dropped; only when none is left does the header fail to overlap.
std::variant<std::vector<ByteRange>, RangeError> ParseRange(std::string_view s, int64_t size) {
  constexpr std::string_view prefix = "bytes=";
  const RangeError invalid{"invalid range"};
  if (!s.starts_with(prefix)) return invalid;
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  std::string_view rest = s.substr(prefix.size());
  while (true) {
    size_t comma = rest.find(',');
    // Without a comma, substr takes all that remains. Empty items are skipped, so "bytes=" alone
    // yields no ranges and the whole file is sent.
    std::string_view ra = fleet::TrimSpace(rest.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return invalid;
      std::string_view start = fleet::TrimSpace(ra.substr(0, dash));
      std::string_view end = fleet::TrimSpace(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // The last n bytes.
        if (end.empty() || end[0] == '-') return invalid;
        auto n = ParseInt(end);
        if (!n || *n < 0) return invalid;
        // With size 10, "-3" gives start 7 and length 3; "-50" is capped to the whole file.
        r.start = size - std::min(*n, size);
        r.length = size - r.start;
        ranges.push_back(r);
      } else {
        auto first = ParseInt(start);
        if (!first || *first < 0) return invalid;
        // Decided before the end is parsed: with size 10, "20-x" counts as no overlap, not as
        // invalid.
        if (*first >= size) {
          noOverlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = ParseInt(end);
            // Since start is at least 0, this also refuses a negative end.
            if (!last || r.start > *last) return invalid;
            // The last position is inclusive and may exceed the file: with size 10, "4-99" gives
            // min(99, 9) - 4 + 1 = 6 bytes.
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (noOverlap && ranges.empty()) return RangeError{"invalid range: failed to overlap", true};
  return ranges;
}

std::string ContentRange(const ByteRange& r, int64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view data) {
  Headers& h = w.Header();
  // A type already set on the response wins over the guess.
  std::string ctype = h.Has("Content-Type") ? h.Get("Content-Type") : contentType(name, data);
  auto size = static_cast<int64_t>(data.size());
  int code = 200;
  // Ranges are built in a buffer of their own; a whole file is sent as it is.
  std::string ranged;
  std::string_view body = data;

  // A conditional range needs a validator, and these files have neither a time nor a tag.
  std::string rangeHeader = r.header.Get("If-Range").empty() ? r.header.Get("Range") : "";
  if (!rangeHeader.empty()) {
    auto parsed = ParseRange(rangeHeader, size);
    if (auto* err = std::get_if<RangeError>(&parsed)) {
      if (err->noOverlap) h.Set("Content-Range", fmt::format("bytes */{}", size));
      Error(w, err->text, 416);
      return;
    }
    auto ranges = std::get<std::vector<ByteRange>>(std::move(parsed));
    int64_t total = 0;
    // Overlapping ranges count twice: with size 10, "0-7,2-9" adds up to 16, so the file goes out
    // whole with code 200.
    for (const auto& br : ranges)
      total += br.length;
    // More than the whole file: send the whole file.
    if (total > size) ranges.clear();
    if (ranges.size() == 1) {
      code = 206;
      h.Set("Content-Range", ContentRange(ranges[0], size));
      body =
          data.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length));
    } else if (ranges.size() > 1) {
      code = 206;
      // The boundary must not occur inside any part, which a long random string makes practically
      // certain.
      auto random = base::RandomHex(30);
      if (!random) {
        Error(w, random.error().Text(), 500);
        return;
      }
      const std::string& boundary = *random;
      for (size_t i = 0; i < ranges.size(); ++i) {
        // The line break before a later delimiter belongs to the delimiter, not to the data of the
        // part before it.
        ranged += i == 0 ? "--" : "\r\n--";
        ranged += boundary + "\r\nContent-Range: " + ContentRange(ranges[i], size) +
                  "\r\nContent-Type: " + ctype + "\r\n\r\n";
        ranged.append(data.substr(static_cast<size_t>(ranges[i].start),
                                  static_cast<size_t>(ranges[i].length)));
      }
      ranged += "\r\n--" + boundary + "--\r\n";
      // body only views ranged, so ranged must stay unchanged until the write below.
      body = ranged;
      // Replaced only after the loop, because each part's header names the file's own type.
      ctype = "multipart/byteranges; boundary=" + boundary;
    }
  }
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Type", ctype);
  w.WriteHeader(code);
  w.Write(body);
}

}  // namespace

std::string contentType(std::string_view name, std::string_view data) {
  // Keys must be lower case, as the extension is lowered before the comparison.
  static const std::vector<std::pair<std::string_view, std::string_view>> types = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot in a folder name is no extension: "v1.2/readme" goes on to the check of its bytes.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string ext = base::ASCIILower(name.substr(dot));
    for (const auto& [e, t] : types) {
      if (e == ext) return std::string(t);
    }
  }
  // Unknown extension: text when the bytes read as text.
  std::string_view head = data.substr(0, 512);
  bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative and count as control characters,
    // turning UTF-8 text into binary.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f';
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

Handler staticFiles(FS root, std::string_view prefix) {
  // The handler outlives this call, so it owns a copy of the prefix rather than the view.
  return [root = std::move(root), prefix = std::string(prefix)](ResponseWriter& w, Request& r) {
    if (r.path.ends_with('/') || !r.path.starts_with(prefix)) {
      NotFound(w);
      return;
    }
    // Appended, not "/" + substr(...): GCC 12 takes that for an overlapping copy (-Wrestrict).
    std::string upath = "/";
    // With the prefix "/static/", "/static/css/a.css" becomes "/css/a.css".
    upath.append(r.path, prefix.size());
    if (upath.ends_with("/index.html")) {
      LocalRedirect(w, r, "./");
      return;
    }
    std::string name = CleanPath(upath).substr(1);
    if (root.IsDir(name)) {
      // Only the last segment is sent, since the browser resolves it against the request's folder:
      // "/docs/img" redirects to "img/".
      LocalRedirect(w, r, upath.substr(upath.rfind('/') + 1) + "/");
      return;
    }
    auto data = root.ReadFile(name);
    if (!data) {
      NotFound(w);
      return;
    }
    ServeContent(w, r, name, *data);
  };
}

}  // namespace skeldrin::server
