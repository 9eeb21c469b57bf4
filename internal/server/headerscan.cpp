/*
 * Decides, as bytes arrive, whether a whole request has been received, and refuses forms that two
 * readers could take differently. headerScan::Feed looks for the blank line that ends the header
 * block, then CheckBlock judges the block and finds how the body is delimited. A length gives the
 * request's end at once; a chunked body goes on to chunkScan::Feed. Both scanners remember their
 * position, so each call has to pass the same bytes from the start with new ones appended.
 */
#include "internal/server/headerscan.h"

#include <strings.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <system_error>

#include "internal/server/httplimits.h"

namespace skeldrin::server {

namespace {

constexpr std::array<bool, 256> tokenChars = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~0123456789"
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"))
    t[c] = true;
  return t;
}();

bool IsToken(std::string_view s) {
  // The cast keeps bytes above 127 from becoming a negative index.
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return tokenChars[static_cast<uint8_t>(c)]; });
}

bool NameIs(std::string_view name, std::string_view want) {
  // The sizes are compared first because the views need not end in a null byte.
  return name.size() == want.size() && ::strncasecmp(name.data(), want.data(), want.size()) == 0;
}

// Whether the library reads the request line (its line feed included).
headerState RequestLine(std::string_view line) {
  if (line.size() > maxLineBytes) return headerState::TargetTooLong;
  if (!line.ends_with("\r\n")) return headerState::Bad;
  line.remove_suffix(2);
  size_t sp = line.find(' ');
  size_t sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
  if (sp2 == std::string_view::npos) return headerState::Bad;
  std::string_view method = line.substr(0, sp);
  std::string_view target = line.substr(sp + 1, sp2 - sp - 1);
  // Everything after the second blank, so a third one ends up here: "GET /a b HTTP/1.1" gives "b
  // HTTP/1.1" and is refused.
  std::string_view version = line.substr(sp2 + 1);
  constexpr std::array<std::string_view, 10> methods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) return headerState::Bad;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return headerState::Bad;
  // The library trims blanks and tabs around the target and takes the rest as it is.
  if (target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
        return static_cast<uint8_t>(c) <= ' ' || c == '\x7f';
      }))
    return headerState::Bad;
  // The library splits the target at every "?" and refuses more than a path and a query.
  size_t parts = 0;
  for (size_t start = 0; start <= target.size();) {
    size_t q = std::min(target.find('?', start), target.size());
    if (q > start) ++parts;
    start = q + 1;
  }
  return parts > 2 ? headerState::Bad : headerState::Complete;
}

}  // namespace

// Expects the block with its closing blank line. The outputs are meant for use only on Complete:
// after a refusal fields holds whatever was read before the bad line.
headerState CheckBlock(std::string_view block, size_t& length, Headers& fields, bool& chunked) {
  length = 0;
  fields = Headers();
  chunked = false;
  size_t first = block.find('\n');
  if (auto st = RequestLine(block.substr(0, first + 1)); st != headerState::Complete) return st;
  bool seen = false;
  for (size_t start = first + 1; start < block.size();) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = block.substr(start, end - start);
    start = end + 1;
    if (line.size() + 1 > maxLineBytes) return headerState::Bad;
    // The library skips a line that ends in a bare line feed: a field hidden from it.
    if (!line.ends_with('\r')) return headerState::Bad;
    line.remove_suffix(1);
    if (line.empty()) break;  // the blank line that ends the block
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return headerState::Bad;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // The length is given because the null byte would otherwise end the literal. A blank before
    // the colon, or a continuation line that starts with one, fails as a name.
    if (!IsToken(name) || value.find_first_of(std::string_view("\0\r", 2)) != value.npos)
      return headerState::Bad;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    fields.Add(name, std::string(value));
    if (NameIs(name, "Transfer-Encoding")) {
      // Chunked alone is the one coding whose end every reader finds in the same place.
      if (chunked || !NameIs(value, "chunked")) return headerState::Bad;
      chunked = true;
      continue;
    }
    if (!NameIs(name, "Content-Length")) continue;
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The number must fill the whole value: "+5", "5, 5" and a number too large for size_t are
    // refused.
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size())
      return headerState::Bad;
    // Repeating the same length is harmless; 5 and then 6 is not.
    if (seen && n != length) return headerState::Bad;
    seen = true;
    length = n;
  }
  if (chunked) {
    // A length beside it would be read by some as the body's end.
    if (seen) return headerState::Bad;
    length = 0;
  }
  return length > maxBodyBytes ? headerState::BodyTooLarge : headerState::Complete;
}

// Walks size line, data and line end in turn, then the trailer; end is set only on Complete. For
// "4\r\nWiki\r\n0\r\n\r\n" pos goes to 3, 7, 9, 12 and 14, and end is 14. Bytes after that are
// left alone.
headerState chunkScan::Feed(std::string_view body, size_t& end) {
  while (pos < body.size()) {
    if (at == part::Data) {
      const size_t take = std::min(left, body.size() - pos);
      pos += take;
      left -= take;
      if (left == 0) {
        at = part::DataEnd;
        lineStart = pos;
      }
      continue;
    }
    const size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The next call searches only the new bytes, while lineStart still marks where the
      // unfinished line began, so an endless line is refused before its line feed comes.
      pos = body.size();
      if (pos - lineStart > maxLineBytes) return headerState::BodyTooLarge;
      break;
    }
    pos = nl + 1;
    std::string_view line = body.substr(lineStart, pos - lineStart);
    lineStart = pos;
    if (line.size() > maxLineBytes) return headerState::BodyTooLarge;
    if (!line.ends_with("\r\n")) return headerState::Bad;
    line.remove_suffix(2);
    switch (at) {
      case part::DataEnd:
        if (!line.empty()) return headerState::Bad;
        at = part::Size;
        break;
      case part::Size: {
        size_t i = 0;
        size_t size = 0;
        for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) != 0; ++i) {
          const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
          // "1a" gives 1, then 1 * 16 + 10 = 26.
          size = size * 16 + static_cast<size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
          // Past the bound however many digits follow, so the number never overflows.
          if (size > maxBodyBytes) return headerState::BodyTooLarge;
        }
        if (i == 0) return headerState::Bad;
        std::string_view ext = line.substr(i);
        while (!ext.empty() && (ext.front() == ' ' || ext.front() == '\t'))
          ext.remove_prefix(1);
        if (!ext.empty() && ext.front() != ';') return headerState::Bad;
        if (std::any_of(ext.begin(), ext.end(), [](char c) {
              return (static_cast<uint8_t>(c) < ' ' && c != '\t') || c == '\x7f';
            }))
          return headerState::Bad;
        // pos counts size lines and line ends too, so the bound holds for the body as sent. The
        // min keeps the unsigned subtraction from wrapping.
        if (size > maxBodyBytes - std::min(pos, maxBodyBytes)) return headerState::BodyTooLarge;
        left = size;
        // The chunk of size zero is the last and has no data, so no line end of its own follows.
        at = size == 0 ? part::Trailer : part::Data;
        break;
      }
      case part::Trailer: {
        if (line.empty()) {
          if (pos > maxBodyBytes) return headerState::BodyTooLarge;
          end = pos;
          return headerState::Complete;
        }
        // Trailer fields are checked for form and then dropped.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)) ||
            line.find('\0') != std::string_view::npos)
          return headerState::Bad;
        break;
      }
      case part::Data:
        // Not reached: the branch at the top of the loop handles data.
        break;
    }
    if (pos > maxBodyBytes) return headerState::BodyTooLarge;
  }
  return pos > maxBodyBytes ? headerState::BodyTooLarge : headerState::Incomplete;
}

// head stays 0 until the header block is accepted, and whole until the request's end is known,
// which lets a later call resume at the right stage.
headerState headerScan::Feed(std::string_view data) {
  for (; head == 0 && pos < data.size(); ++pos) {
    size_t end = std::min(data.size(), maxHeaderBytes);
    size_t nl = pos < end ? data.substr(0, end).find('\n', pos) : std::string_view::npos;
    if (nl == std::string_view::npos) {
      pos = end;
      // Bytes beyond the limit with no line end inside it cannot be mended by waiting; without
      // such bytes the scan just waits for more.
      if (pos < data.size()) return headerState::TooLarge;
      break;
    }
    pos = nl;
    // Every line ends in CR LF. The library skips a line that ends in a bare line feed, where
    // another reader would take it, so such a block is refused as soon as it shows.
    if (pos == lineStart || data[pos - 1] != '\r') return headerState::Bad;
    bool blank = pos - lineStart == 1;
    // A blank line at the very start does not end the block. It counts as the request line, which
    // CheckBlock then refuses.
    if (blank && lines > 0) {
      // Steps over the line feed, so that the block includes it and pos is where the body starts.
      ++pos;
      size_t body = 0;
      bool chunked = false;
      if (auto st = CheckBlock(data.substr(0, pos), body, fields, chunked);
          st != headerState::Complete)
        return st;
      head = pos;
      if (chunked) {
        chunks.emplace();
      } else {
        whole = pos + body;
      }
      break;
    }
    // The extra one is the request line.
    if (++lines > maxHeaderFields + 1) return headerState::TooLarge;
    lineStart = pos + 1;
  }
  if (head == 0) return headerState::Incomplete;
  if (whole == 0) {
    size_t end = 0;
    if (auto st = chunks->Feed(data.substr(head), end); st != headerState::Complete) return st;
    whole = head + end;
  }
  // With a head of 40 bytes and a length of 5, this is Complete from 45 bytes on, also when more
  // bytes follow.
  return data.size() >= whole ? headerState::Complete : headerState::Incomplete;
}

}  // namespace skeldrin::server
