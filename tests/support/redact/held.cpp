#include "tests/support/redact/held.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "tests/support/redact/property.h"

namespace skeldrin::redact::testing {

namespace {

using property::Random;

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes, bool url) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = 0;
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    for (size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k)
      out += k <= n ? kBase64[(v >> (18 - 6 * k)) & 63] : '=';
  }
  if (url) {
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
  }
  return out;
}

// One drawn text: its lines, and the parts of the held secret none of whose runs may survive.
struct Drawn {
  std::string secret;
  std::vector<std::string> lines;
  std::vector<std::string> parts;

  std::string Text() const {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i)
      out += (i > 0 ? "\n" : "") + lines[i];
    return out;
  }
};

// The prefix a tool writes on each line it passes on; # stands for a digit it counts.
const std::vector<std::string>& prefixes() {
  static const std::vector<std::string> all = {
      "[pod/runner-7f9c4/runner] ",
      "web-1  | ",
      "worker_#  | ",
      "::debug::",
      "Dec 18 07:45:3# build-host skeldrin[42##]: ",
      "2024-05-01T10:00:0#.12345##Z ",
      "\u2502 ",
      "| ",
      "> ",
      "#: ",
      "\x1b[36mjob-#\x1b[0m ",
  };
  return all;
}

// What a tool writes between two characters without a reader seeing it.
const std::vector<std::string>& between() {
  static const std::vector<std::string> all = {
      "&shy;", "\u00ad", "\u200b", "\u2060", "\x1b[31m", "\x1b[0m", "\x1b[1;32m", "\ufeff",
  };
  return all;
}

std::string digits(Random& r, std::string_view pattern) {
  std::string out(pattern);
  for (char& c : out)
    if (c == '#') c = static_cast<char>('0' + r.Below(10));
  return out;
}

std::string drawSecret(Random& r) {
  switch (r.Below(4)) {
    case 0:
      return "ghp_" + r.From(property::kAlnum, 36);
    case 1:
      return r.From(std::string(property::kAlnum) + "-_", r.Between(16, 40));
    case 2: {
      // A runner's configuration: base64 of JSON.
      std::string json = R"({"runner":")" + r.From(property::kAlnum, r.Between(20, 60)) + R"("})";
      return base64(json, false);
    }
    default: {
      std::string s;
      for (size_t n = r.Between(12, 30); n > 0; --n)
        s += r.Chance(20) ? r.Pick(property::letters()).first : r.From(property::kAlnum, 1);
      return s;
    }
  }
}

std::string inCase(Random& r, std::string s) {
  switch (r.Below(3)) {
    case 0:
      for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return s;
    case 1:
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return s;
    default:
      return s;
  }
}

Drawn draw(Random& r) {
  Drawn d;
  d.secret = drawSecret(r);
  const std::string around =
      r.Pick(std::vector<std::string>{"", "tok", "x=", "error: ", "\"", "/"});
  const std::vector<std::string> chars = property::characters(inCase(r, d.secret));
  switch (r.Below(5)) {
    case 0: {
      // Split over lines, each behind the prefix the tool writes.
      const std::string prefix = r.Pick(prefixes());
      const bool border = prefix == "\u2502 " || prefix == "| ";
      size_t i = 0;
      while (i < chars.size()) {
        const size_t n = std::min(chars.size() - i, r.Between(1, 24));
        std::string piece;
        for (size_t k = i; k < i + n; ++k)
          piece += chars[k];
        i += n;
        d.parts.push_back(piece);
        d.lines.push_back(digits(r, prefix) + (d.lines.empty() ? around : "") + piece +
                          (border ? std::string(" ") + prefix.substr(0, prefix.size() - 1) : ""));
      }
      break;
    }
    case 1: {
      // Invisible things between characters.
      std::string text = around;
      for (size_t k = 0; k < chars.size(); ++k) {
        if (k > 0 && r.Chance(15)) text += r.Pick(between());
        text += chars[k];
      }
      d.parts.push_back(d.secret);
      d.lines.push_back("job log: " + text + " end");
      break;
    }
    case 2: {
      // Base64 of the secret after a user's name or anything else, as credentials travel.
      const std::string before =
          r.Pick(std::vector<std::string>{"", "x", "xy", "x-access-token:", "user:", "runner "});
      const std::string after = r.Pick(std::vector<std::string>{"", "\n", ":x", "\"}"});
      const bool url = r.Chance(30);
      const std::string encoded = base64(before + d.secret + after, url);
      // The characters of the encoding that the secret's bytes alone make.
      const size_t first = (8 * before.size() + 5) / 6;
      const size_t last = 8 * (before.size() + d.secret.size()) / 6;
      d.parts.push_back(encoded.substr(first, last - first));
      d.lines.push_back(
          r.Pick(std::vector<std::string>{"proxy answered 407: Proxy-Authorization: Basic ",
                                          "echo: ", "body=", "{\"auth\":\""}) +
          encoded + r.Pick(std::vector<std::string>{"", "\"}", " end"}));
      break;
    }
    default: {
      // Characters written as escapes.
      std::string text = around;
      const int kind = static_cast<int>(r.Below(3));
      for (const std::string& c : chars) {
        if (!r.Chance(40) || c.size() > 1) {
          text += c;
          continue;
        }
        const auto v = static_cast<unsigned char>(c[0]);
        const std::string hex = property::hex(v, 2);
        text += kind == 0 ? "%" + hex : kind == 1 ? "\\u00" + hex : "&#" + std::to_string(v) + ";";
      }
      d.parts.push_back(d.secret);
      d.lines.push_back("request failed: " + text);
      break;
    }
  }
  if (r.Chance(50)) d.lines.insert(d.lines.begin(), property::logLine(r));
  if (r.Chance(50)) d.lines.push_back(property::logLine(r));
  return d;
}

// A run of 8 characters of one of parts that a reader still finds in cleaned, past the
// characters that show nothing too, or "".
std::string survives(const std::vector<std::string>& parts, std::string cleaned) {
  for (std::string_view invisible : {"&shy;", "\u00ad", "\u200b", "\u2060", "\ufeff"}) {
    for (size_t at; (at = cleaned.find(invisible)) != std::string::npos;)
      cleaned.erase(at, invisible.size());
  }
  std::vector<std::string> folded;
  for (const std::string& part : parts)
    folded.push_back(property::reading(part));
  return property::survivingRun(folded, cleaned);
}

}  // namespace

std::optional<std::string> HeldSecretsGo(const Program& clean, uint64_t seed, size_t count) {
  Random r(seed);
  for (size_t n = 0; n < count; ++n) {
    Drawn d = draw(r);
    const std::vector<std::string> held = {d.secret};
    std::string run = survives(d.parts, clean(d.Text(), held, ""));
    if (run.empty()) continue;
    // The smallest text that still fails: lines dropped while one survives.
    for (size_t i = d.lines.size(); i-- > 0 && d.lines.size() > 1;) {
      Drawn smaller = d;
      smaller.lines.erase(smaller.lines.begin() + static_cast<std::ptrdiff_t>(i));
      if (std::string still = survives(d.parts, clean(smaller.Text(), held, "")); !still.empty()) {
        d = std::move(smaller);
        run = std::move(still);
      }
    }
    return "seed " + std::to_string(seed) + ", text " + std::to_string(n) + ": held " + d.secret +
           "\n  input:  " + d.Text() + "\n  output: " + clean(d.Text(), held, "") +
           "\n  survives: " + run;
  }
  return std::nullopt;
}

}  // namespace skeldrin::redact::testing
