/*
 * Takes URLs apart for the server and escapes text for HTML. Unescape is the shared
 * percent-decoder: ParseQuery uses it strictly and drops pairs that don't decode, while
 * PathUnescape falls back to the raw text. URLHost peels off fragment, scheme, query and user info
 * in that order and leaves the rest to ParseHost, which has tighter rules for escapes. In both of
 * these nullopt means malformed, and an empty string means that there is no host.
 */
#include "internal/server/urls.h"

namespace skeldrin::server {
namespace {

// Gives 0 to 15, with 'f' as 5 + 10, or -1 for other characters, which callers have to test before
// combining digits.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host may hold unescaped (URI host syntax, as browsers send it).
bool HostChar(char c) {
  return IsAlnum(c) || std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

bool UserinfoChar(char c) {
  return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A lone ":" passes, as no character is left to reject. The number's size isn't checked.
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return std::nullopt;
    // After the closing bracket just a port may follow: "[::1]:80" leaves ":80". Colons inside the
    // brackets aren't taken for a port.
    if (!ValidOptionalPort(host.substr(i + 1))) return std::nullopt;
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      // Both digits have to be inside the text: "%4" has size 2, and 0 + 2 >= 2 rejects it.
      if (i + 2 >= host.size()) return std::nullopt;
      int hi = Unhex(host[i + 1]);
      int lo = Unhex(host[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Only non-ASCII bytes (and "%25") may be escaped in a host.
      if (hi < 8 && host.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    // Raw bytes from 0x80 up pass unchanged, while ASCII has to be in the permitted set.
    if (static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) return std::nullopt;
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  // Decoding can't lengthen the text, so one allocation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Unhex(s[i + 1]);
      int lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The index then skips the two digits.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string PathUnescape(std::string_view s) {
  auto u = Unescape(s, false);
  // One bad escape returns the whole input undecoded, so "%41%zz" stays as it is and doesn't
  // become "A%zz".
  return u ? *u : std::string(s);
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A pair with a raw ";" is dropped whole, and parsing goes on with the next one.
    if (pair.find(';') != std::string_view::npos) continue;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "&" or "=" stays part of the text.
    // "a=1&b=%zz&c=x+y" gives (a, 1) and (c, "x y"); order and repeated keys are kept.
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Makes the path rooted and resolves empty, "." and ".." segments: "/a/./b//../c/" becomes
// "/a/c/".
std::string CleanPath(std::string_view p) {
  std::string path = p.empty() || p[0] != '/' ? std::string("/").append(p) : std::string(p);
  // Lexical cleaning of a rooted path.
  std::string out = "/";
  size_t n = path.size();
  size_t r = 1;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // At the root ".." has nothing to remove and is ignored, so the result can't climb above
      // "/".
      if (out.size() > 1) {
        size_t slash = out.rfind('/');
        // Cuts the last segment along with its slash, but keeps the root: "/a/b" becomes "/a", and
        // "/a" becomes "/".
        out.resize(slash == 0 ? 1 : slash);
      }
    } else {
      if (out.size() != 1) out += '/';
      for (; r < n && path[r] != '/'; ++r)
        out += path[r];
    }
  }
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

std::optional<std::string> URLHost(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  raw = raw.substr(0, raw.find('#'));
  // The scheme: letters first, then letters, digits, "+", "-" or "."; a leading ":" is an error.
  std::string_view scheme;
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place means that there is no scheme, and rest stays the whole
      // text.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') {
    if (!scheme.empty()) return std::string();  // opaque, as in "mailto:x"
    std::string_view first = rest.substr(0, rest.find('/'));
    // Without a scheme, a colon in the first segment is ambiguous, as in "1a:b", so it is refused.
    if (first.find(':') != std::string_view::npos) return std::nullopt;
    return std::string();
  }
  if ((!scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // The last "@" ends the user info, so earlier ones belong to it, as UserinfoChar permits.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      for (char c : authority.substr(0, at)) {
        if (!UserinfoChar(c)) return std::nullopt;
      }
      authority = authority.substr(at + 1);
    }
    return ParseHost(authority);
  }
  return std::string();
}

// Works character by character and doesn't recognise existing entities, so "&lt;" becomes
// "&amp;lt;". Escape a text once. Both quote characters are covered, so the result also fits
// inside quoted attributes.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace skeldrin::server
