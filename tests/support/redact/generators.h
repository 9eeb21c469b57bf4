#pragma once

// Seeded generators of whole classes of the leaks' tables, for both programs' redactors: each
// draws a text holding a secret among log lines, and NoneSurvives holds that no run of 8 of its
// characters survives, with the seed and the smallest text that still fails.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/redact/leaks.h"
#include "tests/support/redact/property.h"

namespace skeldrin::redact::testing::gen {

// One generated text: a body holding the secret among log lines, kept as its choices so that a
// failure can be made smaller by dropping them.
struct Sample {
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::string lead;
  std::string body;
  std::string trail;
  std::vector<std::string> secrets;
  std::vector<std::string> held;

  std::string Render() const {
    std::string text;
    for (const std::string& line : before)
      text += line + "\n";
    text += lead + body + trail;
    for (const std::string& line : after)
      text += "\n" + line;
    return text;
  }
};

inline void surround(property::Random& r, Sample& s) {
  for (size_t n = r.Below(3); n > 0; --n)
    s.before.push_back(property::logLine(r));
  for (size_t n = r.Below(3); n > 0; --n)
    s.after.push_back(property::logLine(r));
  if (r.Chance(50)) s.lead = r.Pick(std::vector<std::string>{"echo ", "got ", "| ", "- "});
  if (r.Chance(50)) s.trail = r.Pick(std::vector<std::string>{" done", ";", " (exit 1)", "\tnext"});
}

// A secret's value as a person writes one: a letter, then letters, digits and signs, then a
// digit.
inline std::string drawnValue(property::Random& r) {
  return r.From(property::kAlnum.substr(0, 52), 1) +
         r.From(std::string(property::kAlnum) + "-_.~+/=!@$*", r.Between(8, 20)) +
         std::to_string(r.Below(10));
}

// A classic token, a fine-grained one, with web a web token, or a value s holds.
inline std::string drawnSecret(property::Random& r, bool web, Sample& s) {
  const size_t kind = r.Below(web ? 4 : 3);
  if (kind == 0) return "ghp_" + r.From(property::kAlnum, 36);
  if (kind == 1)
    return "github_pat_" + r.From(property::kAlnum, 22) + "_" + r.From(property::kAlnum, 59);
  if (web && kind == 2)
    return "eyJ" + r.From(std::string(property::kAlnum) + "-_", r.Between(20, 40)) + ".eyJ" +
           r.From(std::string(property::kAlnum) + "-_", 40);
  std::string secret = r.From(std::string(property::kAlnum) + "-_.~", r.Between(16, 40));
  s.held = {secret};
  return secret;
}

// A sample whose body is one of forms with {N} a drawn secret's name in any case, {V} value (the
// secret) and each other mark its fill, among log lines.
inline Sample boundSample(property::Random& r, const std::vector<std::string>& forms,
                          const std::string& value,
                          const std::vector<std::pair<std::string, std::string>>& more) {
  Sample s;
  std::string text = r.Pick(forms);
  std::vector<std::pair<std::string, std::string>> fills = {
      {"{N}", property::anyCase(r, r.Pick(property::secretNames()))}, {"{V}", value}};
  fills.insert(fills.end(), more.begin(), more.end());
  for (const auto& [mark, fill] : fills)
    for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += fill.size())
      text.replace(at, mark.size(), fill);
  s.body = text;
  s.secrets = {value};
  surround(r, s);
  return s;
}

inline std::string b64(property::Random& r, size_t n, bool url) {
  return r.From(std::string(property::kAlnum) + (url ? "-_" : "+/"), n);
}

// A web token or a runner's encoded configuration, cut once or twice by a wrap.
inline Sample wrappedEncodedToken(property::Random& r) {
  Sample s;
  std::string secret;
  std::string after;
  if (r.Chance(50)) {
    secret = "eyJ" + b64(r, r.Between(10, 20), true) + ".eyJ" + b64(r, r.Between(40, 80), true);
    after = "." + b64(r, 43, true);
  } else {
    secret = std::string("ey") + (r.Chance(50) ? "I" : "J") + b64(r, r.Between(60, 120), false) +
             (r.Chance(50) ? "==" : "");
  }
  const std::vector<std::string> wraps = {
      "\n",         "\r\n", "\n    ", "\n2024-05-01T10:00:00.1234567Z ", "\n2024-05-01T10:00:00Z ",
      "\n##[debug]"};
  const std::string seam = r.Pick(wraps);
  std::vector<size_t> cuts = {r.Between(8, secret.size() - 8)};
  if (r.Chance(40)) cuts.push_back(r.Between(8, secret.size() - 8));
  std::sort(cuts.begin(), cuts.end());
  std::string body;
  size_t from = 0;
  for (size_t cut : cuts) {
    body += secret.substr(from, cut - from) + seam;
    from = cut;
  }
  s.body = body + secret.substr(from) + after;
  s.secrets = {secret};
  surround(r, s);
  return s;
}

// A classic token, a fine-grained one or a held secret with characters that show nothing inside.
inline Sample invisibleInside(property::Random& r) {
  Sample s;
  const std::string secret = drawnSecret(r, false, s);
  std::vector<std::string> insert(secret.size());
  for (size_t n = r.Between(1, 3); n > 0; --n)
    insert[r.Between(1, secret.size() - 1)] = r.Pick(leaks::invisibles()).second;
  for (size_t i = 0; i < secret.size(); ++i)
    s.body += insert[i] + secret[i];
  s.secrets = {secret};
  surround(r, s);
  return s;
}

// A held secret with a letter whose upper case is two letters, written in upper case.
inline Sample fullCaseHeld(property::Random& r) {
  Sample s;
  const std::vector<std::pair<std::string, std::string>> letters = {
      {"\u00df", "SS"}, {"\ufb01", "FI"}, {"\ufb02", "FL"}, {"\ufb00", "FF"}};
  std::vector<std::string> chars;
  for (size_t n = r.Between(16, 30); n > 0; --n)
    chars.push_back(r.From(std::string(property::kLower) + "0123456789-", 1));
  for (size_t n = r.Between(1, 2); n > 0; --n)
    chars[r.Between(1, chars.size() - 2)] = r.Pick(letters).first;
  std::string secret;
  for (const std::string& c : chars) {
    secret += c;
    std::string up = c;
    for (const auto& [lower, upper] : letters)
      if (c == lower) up = upper;
    if (up.size() == 1 && up[0] >= 'a' && up[0] <= 'z') up[0] = static_cast<char>(up[0] - 32);
    s.body += up;
  }
  s.secrets = {secret};
  s.held = {secret};
  surround(r, s);
  return s;
}

// A secret's value bound to its name by one of leaks::structuredForms.
inline Sample structuredForm(property::Random& r) {
  Sample s;
  const std::string value = drawnValue(r);
  s.body = leaks::bound(r.Pick(leaks::structuredForms()),
                        property::anyCase(r, r.Pick(property::secretNames())), value);
  s.secrets = {value};
  surround(r, s);
  return s;
}

// A secret's head that a cut ends the text with, an unfinished code or escape after it.
inline Sample headBeforeAnUnfinishedCode(property::Random& r) {
  Sample s;
  const std::string secret = drawnSecret(r, true, s);
  const std::string head = secret.substr(0, r.Between(12, secret.size() - 1));
  for (size_t n = r.Below(3); n > 0; --n)
    s.before.push_back(property::logLine(r));
  s.lead = r.Pick(std::vector<std::string>{"", "echo ", "got ", "\x1b[32m"});
  s.body = head + r.Pick(leaks::unfinishedEnds()).second;
  s.secrets = {head};
  return s;
}

// A value bound to a secret's name through an escape, a wrap or a reference, with a drawn name
// and value; a quoted value is folded over two lines at a drawn place.
inline Sample structureThroughEscapesAndWraps(property::Random& r) {
  const std::string value = drawnValue(r);
  const size_t cut = r.Between(1, value.size() - 1);
  const std::string folded = value.substr(0, cut) + "\n  " + value.substr(cut);
  return boundSample(r,
                     {
                         "{N}:\n  - {V}\nnext: 1",
                         "{N}:\n  - |\n    {V}",
                         "{N}: \"{F}\"",
                         "{N}: '{F}'",
                         "base: &pw {V}\n{N}: *pw",
                         "x: &pw '{V}'\ny:\n  {N}: *pw",
                         "<add key=&quot;{N}&quot; value=&quot;{V}&quot; />",
                         "[\\\"{N}\\\"]=>\\n  string(17) \\\"{V}\\\"",
                         "{N}:\n2024-05-01T10:00:00Z {V}",
                     },
                     value, {{"{F}", folded}});
}

// A value bound to a drawn secret's name by an indentation indicator, an anchor or a fold in a
// flow mapping; a fold leaves at least 8 characters on its second line.
inline Sample documentNeighbour(property::Random& r) {
  const std::string value = drawnValue(r);
  const size_t cut = r.Between(1, value.size() - 8);
  return boundSample(r,
                     {
                         "{N}: |2-\n    {V}",
                         "{N}: >2-\n    {V}",
                         "{N}: |2+\n    {V}",
                         "base: &pw\n  - {V}\n{N}: *pw",
                         "base: &pw |\n  {V}\n{N}: *pw",
                         "a: &x\n  {V}\n{N}: *x",
                         "{{N}: \"{A}\n  {B}\"}",
                     },
                     value, {{"{A}", value.substr(0, cut)}, {"{B}", value.substr(cut)}});
}

// Holds that no run of 8 characters of a drawn secret survives clean; the failure, with its seed
// and as few of its choices as still fail, when one does.
template <class Draw>
std::optional<std::string> NoneSurvives(const Cleaner& clean, Draw draw, uint64_t seed,
                                        size_t cases) {
  property::Random r(seed);
  for (size_t i = 0; i < cases; ++i) {
    Sample s = draw(r);
    auto left = [&](const Sample& t) {
      return leaks::survivor(t.secrets, clean(t.Render(), t.held));
    };
    if (left(s).empty()) continue;
    for (bool smaller = true; smaller;) {
      smaller = false;
      for (auto list : {&Sample::before, &Sample::after}) {
        for (size_t k = 0; k < (s.*list).size() && !smaller; ++k) {
          Sample t = s;
          (t.*list).erase((t.*list).begin() + static_cast<std::ptrdiff_t>(k));
          if (!left(t).empty()) {
            s = std::move(t);
            smaller = true;
          }
        }
      }
      for (auto part : {&Sample::lead, &Sample::trail}) {
        Sample t = s;
        if ((t.*part).empty()) continue;
        (t.*part).clear();
        if (!left(t).empty()) {
          s = std::move(t);
          smaller = true;
        }
      }
    }
    const std::string out = clean(s.Render(), s.held);
    return "seed " + std::to_string(seed) + ", text " + std::to_string(i) + ": \"" +
           leaks::survivor(s.secrets, out) +
           "\" of the secret survives\n  secret: " + s.secrets[0] + "\n  input:  " + s.Render() +
           "\n  output: " + out;
  }
  return std::nullopt;
}

}  // namespace skeldrin::redact::testing::gen
