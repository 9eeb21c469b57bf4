#include "internal/server/headerscan.h"

#include <strings.h>
#include <charconv>
#include <system_error>

#include "internal/server/httplimits.h"

namespace skeldrin::server {

headerState AnnouncedBody(std::string_view block, size_t& length) {
  length = 0;
  bool seen = false;
  bool chunked = false;
  size_t first = block.find('\n');
  for (size_t start = first + 1; start < block.size();) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = block.substr(start, end - start);
    start = end + 1;
    if (!line.ends_with('\r')) continue;
    line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    if (name.size() == 17 && ::strncasecmp(name.data(), "Transfer-Encoding", 17) == 0) {
      chunked = true;
      continue;
    }
    if (name.size() != 14 || ::strncasecmp(name.data(), "Content-Length", 14) != 0) continue;
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size())
      return headerState::Bad;
    if (seen && n != length) return headerState::Bad;
    seen = true;
    length = n;
  }
  if (chunked) length = 0;
  return length > maxBodyBytes ? headerState::BodyTooLarge : headerState::Complete;
}

headerState headerScan::Feed(std::string_view data) {
  for (; whole == 0 && pos < data.size(); ++pos) {
    if (pos >= maxHeaderBytes) return headerState::TooLarge;
    if (data[pos] != '\n') continue;
    bool blank = pos - lineStart == 1 && data[lineStart] == '\r';
    if (blank && lines > 0) {
      ++pos;
      size_t body = 0;
      if (auto st = AnnouncedBody(data.substr(0, pos), body); st != headerState::Complete)
        return st;
      whole = pos + body;
      break;
    }
    if (++lines > maxHeaderFields + 1) return headerState::TooLarge;
    lineStart = pos + 1;
  }
  return whole != 0 && data.size() >= whole ? headerState::Complete : headerState::Incomplete;
}

}  // namespace skeldrin::server
