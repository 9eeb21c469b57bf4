#pragma once

// The rules by shape and name that find secrets in a text (or a view of one).

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/redact/view.h"

namespace skeldrin::redact {

// The names of members and parameters that hold a secret, as an expression without groups.
std::string secretName();

// An expression compiled the first time a text needs it: most rules never match what a process
// cleans, and each compiled one holds memory.
class LazyRE2 {
 public:
  explicit LazyRE2(std::string pattern) : pattern_(std::move(pattern)) {}
  const RE2& operator*() const {
    std::call_once(once_, [this] {
      re_ = std::make_unique<RE2>(pattern_);
      // The patterns are fixed; a bad one is a programming error.
      if (!re_->ok()) std::abort();
    });
    return *re_;
  }
  const RE2* operator->() const { return &**this; }

 private:
  std::string pattern_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<RE2> re_;
};

// Expressions whose every group holds a secret; the rest of a match stays.
class RuleSet {
 public:
  // What a rule's match holds besides secrets.
  struct Spare {
    // For a rule whose one group is where a bracketed value opens: the value goes to its close,
    // unless what it holds inside is all keep matches.
    const LazyRE2* keep = nullptr;
    // The group, counted from 1, that stays when prose matches from its start ("not set"): one
    // expression for every rule rather than the same words compiled into each.
    int proseGroup = 0;
    const LazyRE2* prose = nullptr;
    // The same for a value on the line after its name: any one word there is that line's own.
    const LazyRE2* proseNextLine = nullptr;
    // What, right after a match, says it holds no secret after all.
    const LazyRE2* notBefore = nullptr;
    // For a token read across seams: a word after its last seam is the next line's, not its own;
    // and with pathAfterSeam, so is a path's or a digest's head.
    bool wordAfterSeam = false;
    bool pathAfterSeam = false;
    // One of the five rules every redactor keeps: what it finds goes, a version number too
    // (which the other rules leave: "jsonwebtoken = \"9.2.0\"").
    bool floor = false;
  };

  // A rule: its id, the words one of which (in any case) each of its matches holds, which the
  // first look looks for, and its expression.
  void Add(std::string id, std::vector<std::string> words, const std::string& pattern) {
    Add(std::move(id), std::move(words), pattern, Spare());
  }
  void Add(std::string id, std::vector<std::string> words, const std::string& pattern,
           Spare spare) {
    // The set parses every pattern now: a bad one is a programming error.
    if (any_.Add(pattern, nullptr) < 0) std::abort();
    list_.push_back(std::make_unique<LazyRE2>(pattern));
    spare_.push_back(spare);
    ids_.push_back(std::move(id));
    words_.push_back(std::move(words));
  }

  const std::deque<std::string>& Ids() const { return ids_; }
  const std::vector<std::vector<std::string>>& Words() const { return words_; }

  void Compile() {
    if (!any_.Compile()) std::abort();
  }

  // Where a word of a rule's row stands in a text, and which words (bits of the rows' word
  // masks) start there.
  struct Hit {
    size_t at;
    uint64_t words;
  };
  // Each rule's words as bits, for Find's hits.
  void Masks(std::vector<uint64_t> masks) { masks_ = std::move(masks); }

  // Appends the spans of text that hold a secret. With hits (every place a word of the rows
  // stands in text, in order), a rule looks only from the line where one of its words stands:
  // each of its matches holds one on the line it starts on, or right after a character that
  // ends the line before.
  void Find(std::string_view text, std::vector<Span>& out,
            const std::vector<Hit>* hits = nullptr) const;

 private:
  std::vector<uint64_t> masks_;
  std::vector<std::unique_ptr<LazyRE2>> list_;
  std::vector<Spare> spare_;
  std::deque<std::string> ids_;  // a deque: a span keeps its rule's id by pointer
  std::vector<std::vector<std::string>> words_;
  // Every pattern at once: most texts match none, and one pass tells so.
  RE2::Set any_{RE2::DefaultOptions, RE2::UNANCHORED};
};

// The rules by shape and name, the same for every redactor: compiled once for the process.
struct Shapes {
  RuleSet plain;    // on a text as written or decoded
  RuleSet seamed;   // on the same with its seams marked
  RuleSet encoded;  // the same, for encoded tokens (web tokens, configurations) wrapped there
  RE2 secretName{"(?i)" + redact::secretName()};
  // What a bracketed value may hold and still be prose after a colon ("(not set)"); what one
  // assigned may hold: nothing, as a word assigned is the secret.
  std::unique_ptr<LazyRE2> proseInside;
  // One word of prose and what ends it, where a value would start.
  std::unique_ptr<LazyRE2> prose;
  // The same on the line after the name, where any word is the next line's own.
  std::unique_ptr<LazyRE2> nextLine;
  // A reference to a secret by its name, where a value would start ("${DB_PASSWORD}").
  std::unique_ptr<LazyRE2> reference;
  // An image's digest after a link's at sign.
  std::unique_ptr<LazyRE2> digest;
  LazyRE2 nothing{R"([^\s\S])"};

  // Where text binds a value to a name by its structure: YAML's block scalars, lists, anchors,
  // aliases and quoted values over lines, TOML's multi-line strings, fish's set, PHP's var_dump,
  // XML's key and value attributes.
  std::vector<Pair> Structure(std::string_view text) const;

  // Whether the rules may find anything in text: a plain rule's match, in text or any of its
  // views, holds one of the words its row names (a secret's name, a token's prefix, a link's
  // "://" before an at sign), and a token across seams its g, its h and its underscore. Most of a
  // log's lines hold neither, and this one pass tells.
  struct Chance {
    bool plain;
    bool seamed;
    bool encoded;  // a web token's or an encoded configuration's head
    bool views;    // an escape, a terminal code or a character beyond ASCII: views may read it
  };
  Chance MayFind(std::string_view text) const;

  // What one pass over text tells, escapes and codes read past rather than giving up on them:
  // the first look of a single text (the text as written, or one of its views).
  struct Look {
    bool plain;    // a word of a plain rule's row
    bool seamed;   // a token across seams' g, h and underscore
    bool encoded;  // a web token's or an encoded configuration's head, unparted
    bool escapes;  // a percent sign, a backslash or an ampersand
    bool codes;    // a terminal code's start
    bool wide;     // a byte beyond ASCII
    bool link;     // "://" with no at sign after it
    // Whether a word stands anywhere, "://" whatever follows it: what a document's pairs may
    // hold, as they may put a value before a name.
    bool Document() const { return plain || link; }
  };
  Look LookAt(std::string_view text) const;

  // Every rule's id, the one a span it finds carries.
  std::vector<std::string> RuleIds() const;

  // Appends where the plain rules' words stand in text, in order; false when a character the
  // rules read as one of a word's letters in another case (the Kelvin sign, the long s) stands
  // there, as the words are looked for in ASCII.
  bool Hits(std::string_view text, std::vector<RuleSet::Hit>& out) const;

  // Appends the spans of text that hold a secret: the plain rules', and a key's body whose
  // BEGIN line a log's tail cut off.
  void Find(std::string_view text, std::vector<Span>& out) const;

  Shapes();

 private:
  // The first look, made from the plain rules' words: the pairs of bytes where one may start
  // (a byte's low seven bits after the first), and the words by their first letter.
  std::array<uint64_t, (256 << 7) / 64> mayStart_{};
  std::array<std::vector<std::string>, 128> wordsByFirst_;
  // Each word's bit in the rules' masks.
  std::unordered_map<std::string, uint64_t> wordBits_;
  std::unique_ptr<RE2> keyEnd_;
  std::vector<std::unique_ptr<LazyRE2>> structure_;
  RE2::Set anyStructure_{RE2::DefaultOptions, RE2::UNANCHORED};
};

const Shapes& shapes();

}  // namespace skeldrin::redact
