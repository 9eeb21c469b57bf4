#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace skeldrin::redact {

inline constexpr std::string_view kMarker = "[REDACTED]";

// A held secret shorter than this is never looked for: it would erase ordinary words.
inline constexpr size_t kMinHeldSecret = 8;

// Removes the secrets this program holds by value, token-shaped texts, and shortens a home
// folder (the caller's HOME) to "~"; without one, only the secrets go. Secrets are looked for in
// the text as written and through its views: without its terminal codes, with its percent
// escapes, backslash escapes and HTML character references decoded, and as the name/value pairs
// its structure binds (YAML blocks, anchors and list items, TOML strings, fish's set, PHP's
// var_dump, XML's key and value); what is found in a view takes the written text it stands for
// along, and a terminal code inside a secret stays. Tokens and held secrets are found across
// seams too (line breaks of any kind, with the blanks, continuations, e-mail quote markers, a
// log's stamps and a prefix the next line repeats around them, and quote marks): each part goes
// and the seams stay. Every run of 8 characters of a held secret goes, in any case (Latin, Greek
// and Cyrillic letters too) and in base64 at each alignment, whatever stands between its
// characters; so does a token's head that ends the text, as a line cut off leaves it. What it
// removes and what not: docs/REDACTION.md. A value after a secret's name that opens with
// a bracket or a CDATA section goes to its close; a key's body goes even when its BEGIN line was
// cut off.
class Redactor {
 public:
  explicit Redactor(std::string home = {});
  ~Redactor();
  std::string String(std::string_view text) const;
  // text with only the held secrets removed, everything else as written (paths included).
  std::string HeldSecrets(std::string_view text) const;
  // From now on, value goes wherever it stands, in every text; one shorter than kMinHeldSecret
  // is ignored. Safe while other threads clean texts.
  void Hold(std::string_view value);
  // What String removes from text, in the order it stands, each with the id of the rule that
  // found it ("held" for a held secret); a text two rules find is there twice.
  struct Removal {
    std::string rule;
    std::string text;
    bool operator==(const Removal&) const = default;
  };
  std::vector<Removal> Removed(std::string_view text) const;
  // The id of every rule by shape and name.
  static std::vector<std::string> RuleIds();
  // Whether a member or parameter of this name holds a secret ("token", "adminToken",
  // "client_secret", "Authorization"), so its whole value goes.
  bool SecretName(std::string_view name) const;
  // The logger's attribute hook: cleans texts and keys, logs errors as their cleaned text, and
  // a value under a secret's name ("token", "password") as the marker, whatever it is.
  base::Attr ReplaceAttr(std::span<const std::string> groups, base::Attr a) const;

 private:
  struct Rules;
  std::unique_ptr<Rules> rules_;
  std::string home_;
};

// r's ReplaceAttr as a logger's hook; the hook keeps r.
base::Logger::ReplaceAttr Hook(std::shared_ptr<const Redactor> r);

// text with every occurrence of secret replaced by the marker.
std::string Secret(std::string_view text, std::string_view secret);

// text with each of secrets replaced by the marker wherever it stands, as Redactor finds a held
// secret; one shorter than kMinHeldSecret is skipped.
std::string Secrets(std::string_view text, std::span<const std::string> secrets);

}  // namespace skeldrin::redact
