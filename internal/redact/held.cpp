#include "internal/redact/held.h"

#include <algorithm>
#include <cctype>

#include "internal/redact/redact.h"

namespace skeldrin::redact {

namespace {

// Two bytes in lower case, as an index of HeldSet's pairs.
size_t pairIndex(char a, char b) {
  return static_cast<size_t>(static_cast<unsigned char>(asciiLower(a))) << 8 |
         static_cast<unsigned char>(asciiLower(b));
}

// Whether c parts a held secret: a seam, and a blank too, since a held secret is no word that
// blanks could join by chance.
bool heldSeam(char c) {
  return c == kSeam || c == ' ' || c == '\t';
}

}  // namespace

// A secret as the held set looks for it: without seams or blanks.
std::string normalHeld(std::string_view secret) {
  const auto seamed = seams(secret, nullptr);
  std::string out;
  for (char c : seamed ? std::string_view(seamed->text) : secret)
    if (!heldSeam(c)) out += c;
  return out;
}

std::string twoLetterForm(std::string_view secret) {
  static constexpr std::pair<std::string_view, std::string_view> kTwoLetters[] = {
      {"\u00df", "ss"},  {"\u1e9e", "ss"},  {"\ufb00", "ff"}, {"\ufb01", "fi"}, {"\ufb02", "fl"},
      {"\ufb03", "ffi"}, {"\ufb04", "ffl"}, {"\ufb05", "st"}, {"\ufb06", "st"}};
  std::string out;
  for (size_t i = 0; i < secret.size();) {
    bool replaced = false;
    for (const auto& [letter, letters] : kTwoLetters) {
      if (secret.substr(i).starts_with(letter)) {
        out += letters;
        i += letter.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += secret[i++];
  }
  return out;
}

HeldSet::HeldSet(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  for (const std::string& secret : secrets_) {
    const auto first = static_cast<unsigned char>(secret[0]);
    const auto second = static_cast<unsigned char>(secret[1]);
    if (first >= 0x80 || second >= 0x80) any_ = true;
    heads_.emplace_back(static_cast<char>(std::tolower(first)),
                        static_cast<char>(std::tolower(second)));
    first_[static_cast<unsigned char>(std::tolower(first))] = true;
    first_[static_cast<unsigned char>(std::toupper(first))] = true;
  }
  std::string whole[2];  // UTF-8, then bytes that are none
  std::string head[2];
  std::string tail[2];
  for (const std::string& secret : secrets_) {
    std::vector<std::string_view> chars;
    bool utf8 = true;
    for (size_t i = 0, n; i < secret.size(); i += n) {
      n = utf8Length(secret, i);
      if (n == 0) utf8 = false;
      chars.push_back(std::string_view(secret).substr(i, std::max<size_t>(n, 1)));
    }
    if (!utf8) {
      chars.clear();
      for (size_t i = 0; i < secret.size(); ++i)
        chars.push_back(std::string_view(secret).substr(i, 1));
    }
    std::string w;
    std::string h;
    size_t bytes = 0;
    size_t opened = 0;
    for (size_t k = 0; k < chars.size(); ++k) {
      const std::string c = (k > 0 ? std::string(kGap) : std::string()) + RE2::QuoteMeta(chars[k]);
      w += c;
      if (k + 1 == chars.size()) break;
      if (bytes >= kMinHeldSecret) {
        h += "(?:";
        ++opened;
      }
      h += c;
      bytes += chars[k].size();
    }
    if (bytes < kMinHeldSecret) h.clear();
    for (size_t k = 0; k < opened; ++k)
      h += ")?";
    // A tail of eight bytes or more, the secret's first character left off at least.
    std::string t;
    size_t from = chars.size();
    for (size_t tailBytes = 0; from > 0 && tailBytes < kMinHeldSecret;)
      tailBytes += chars[--from].size();
    if (from >= 1) {
      for (size_t k = 1; k < from; ++k)
        t = "(?:" + t + RE2::QuoteMeta(chars[k]) + std::string(kGap) + ")?";
      for (size_t k = from; k < chars.size(); ++k)
        t += (k > from ? std::string(kGap) : std::string()) + RE2::QuoteMeta(chars[k]);
      for (size_t k = 0; k + 1 < chars.size(); ++k)
        if (chars[k].size() == 1 && chars[k + 1].size() == 1)
          pairs_.set(pairIndex(chars[k][0], chars[k + 1][0]));
    }
    const int set = utf8 ? 0 : 1;
    whole[set] += (whole[set].empty() ? "" : "|") + w;
    if (!h.empty()) head[set] += (head[set].empty() ? "" : "|") + h;
    if (!t.empty()) tail[set] += (tail[set].empty() ? "" : "|") + t;
  }
  for (int set = 0; set < 2; ++set) {
    RE2::Options options;
    options.set_case_sensitive(false);
    // A long secret (a runner's configuration) makes a large expression: room for it to run
    // as a DFA, and no complaint on standard error when it still runs as an NFA.
    options.set_max_mem(64 << 20);
    options.set_log_errors(false);
    options.set_encoding(set == 0 ? RE2::Options::EncodingUTF8 : RE2::Options::EncodingLatin1);
    if (!whole[set].empty()) {
      whole_[set] = std::make_unique<RE2>("(?:" + whole[set] + ")", options);
    }
    if (!head[set].empty()) {
      // What remains of a line split there may follow it: a continuation's mark, a quote.
      head_[set] = std::make_unique<RE2>(
          "(" + head[set] + ")" + std::string(kGap) +
              R"((?:[\\^"'`][ \t]*|\x1b[\[\]P]?[0-9;?]*|%[0-9A-Fa-f]?|&#?[xX]?[0-9A-Fa-f]*|)"
              R"(\\[ux][0-9A-Fa-f]*|\C\C?[0-9;?]*)?\z)",
          options);
    }
    if (!tail[set].empty()) {
      tail_[set] = std::make_unique<RE2>(R"((?:\A|:[ \t]+)[>"'`]*)" + std::string(kGap) +
                                             "(?:" + std::string(kStamp) + std::string(kGap) +
                                             ")?(" + tail[set] + ")",
                                         options);
    }
  }
}

bool HeldSet::MayStandIn(std::string_view text) const {
  if (any_) return true;
  auto seam = [](char c) {
    return std::string_view(" \t\n\r\f\v\"'`^>").find(c) != std::string_view::npos;
  };
  // A tail, as a line wrapped by the one before leaves it, starts the text after a stamp, or
  // follows a colon where a message quotes the line ("last output: ...").
  auto tailAt = [&](size_t at) {
    while (at < text.size() && seam(text[at]))
      ++at;
    if (const size_t n = stampLength(text, at); n > 0) {
      for (at += n; at < text.size() && seam(text[at]);)
        ++at;
    }
    return at + 1 < text.size() && pairs_.test(pairIndex(text[at], text[at + 1]));
  };
  if (tailAt(0)) return true;
  for (size_t colon = text.find(": "); colon != std::string_view::npos;
       colon = text.find(": ", colon + 1))
    if (tailAt(colon + 1)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!first_[static_cast<unsigned char>(text[i])]) continue;
    const char c = asciiLower(text[i]);
    for (const auto& [first, second] : heads_) {
      if (c != first) continue;
      size_t k = i + 1;
      for (bool afterBreak = false; k < text.size();) {
        if (seam(text[k])) {
          afterBreak = afterBreak || text[k] == '\n' || text[k] == '\r';
          ++k;
        } else if (const size_t n = afterBreak ? stampLength(text, k) : 0; n > 0) {
          k += n;
        } else {
          break;
        }
      }
      if (k == text.size() || asciiLower(text[k]) == second) return true;
    }
  }
  return false;
}

void HeldSet::Find(std::string_view text, std::vector<Span>& out) const {
  auto add = [&](const re2::StringPiece& m) {
    const size_t begin = static_cast<size_t>(m.data() - text.data());
    for (size_t i = begin, end = begin + m.size(); i < end;) {
      if (heldSeam(text[i])) {
        ++i;
        continue;
      }
      const size_t from = i;
      while (i < end && !heldSeam(text[i]))
        ++i;
      out.push_back({from, i});
    }
  };
  for (int set = 0; set < 2; ++set) {
    re2::StringPiece m;
    if (whole_[set] != nullptr) {
      for (size_t pos = 0;
           pos < text.size() && whole_[set]->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);
           pos = static_cast<size_t>(m.data() - text.data()) + std::max<size_t>(m.size(), 1))
        add(m);
    }
    re2::StringPiece head[2];
    if (head_[set] != nullptr && head_[set]->Match(text, 0, text.size(), RE2::UNANCHORED, head, 2))
      add(head[1]);
    if (tail_[set] != nullptr) {
      for (size_t pos = 0; pos < text.size() &&
                           tail_[set]->Match(text, pos, text.size(), RE2::UNANCHORED, head, 2);) {
        add(head[1]);
        pos =
            static_cast<size_t>(head[1].data() - text.data()) + std::max<size_t>(head[1].size(), 1);
      }
    }
  }
}

}  // namespace skeldrin::redact
