#include "internal/redact/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/redact/held.h"
#include "internal/redact/shapes.h"
#include "internal/redact/view.h"

namespace skeldrin::redact {

struct Redactor::Rules {
  const Shapes& shapes = redact::shapes();
  // The secrets handed to Hold as normalHeld gives them, replaced whole on each change so that a
  // reader keeps its copy.
  std::mutex heldMu;
  std::shared_ptr<const HeldSet> held = std::make_shared<const HeldSet>();

  std::shared_ptr<const HeldSet> Held() {
    std::lock_guard lock(heldMu);
    return held;
  }
};

namespace {

// Whether a token across seams may stand in text, escapes decoded: its g, its h and its
// underscore; an encoded one's e, y and I or J.
bool seamedChance(std::string_view text) {
  return text.find('_') != std::string_view::npos && text.find('g') != std::string_view::npos &&
         text.find('h') != std::string_view::npos;
}
bool encodedChance(std::string_view text) {
  return text.find('e') != std::string_view::npos && text.find('y') != std::string_view::npos &&
         text.find_first_of("IJ") != std::string_view::npos;
}

// Appends where secrets stand in text: by the rules when there are some, and each run of a held
// secret (as normalHeld gives it). The rules read the text as written and through its views: its
// terminal codes removed, its escapes decoded (twice, for an escape's own escape: "%2567") and
// its structured pairs; tokens and held secrets are looked for across the seams of the text
// decoded, which holds every seam of the text as written. Each text a rule reads is looked at
// first: one that holds none of the rules' words is passed by.
void findSecrets(std::string_view text, const Shapes* rules, const HeldSet& held,
                 std::vector<Span>& out) {
  const Shapes& shapes = redact::shapes();
  // Most texts (a log's lines) hold nothing any rule or held secret looks for: one pass tells.
  const Shapes::Look look = shapes.LookAt(text);
  const bool views = look.escapes || look.codes || look.wide;
  const bool anyHeld = !held.Empty();
  // A held secret is read past what stands between its characters in the text as written;
  // its escapes need the views.
  if (anyHeld) held.Find(text, out);
  if (rules == nullptr && !(anyHeld && views)) return;
  if (!views && !look.plain && !look.seamed && !look.encoded) return;
  const auto codes = look.codes || look.wide ? terminal(text) : std::nullopt;
  const std::string_view bare = codes ? std::string_view(codes->text) : text;
  const View* base = codes ? &*codes : nullptr;
  // A coloured line is looked at again without its codes, which hide no word the rules need
  // unless a string (a link's address) went with them.
  const bool strings = codes && terminalStrings(text);
  const auto once = look.escapes ? decode(bare, base) : std::nullopt;
  const auto twice = once ? decode(once->text, &*once) : std::nullopt;
  const View* last = twice ? &*twice : (once ? &*once : base);
  // Kept from call to call, empty between uses.
  thread_local std::vector<Span> found;
  found.clear();
  auto original = [&](const View* view) {
    for (const Span& s : found) {
      if (view == nullptr) {
        out.push_back(s);
      } else {
        view->Original(s, out);
      }
    }
    found.clear();
  };
  if (rules != nullptr) {
    // Each view's first look, taken once.
    std::optional<Shapes::Look> looks[3];
    const View* const viewed[3] = {base, once ? &*once : nullptr, twice ? &*twice : nullptr};
    auto lookOf = [&](const View* view) -> const Shapes::Look& {
      if (view == nullptr) return look;
      const size_t k = static_cast<size_t>(std::find(viewed, viewed + 3, view) - viewed);
      if (!looks[k]) looks[k] = shapes.LookAt(view->text);
      return *looks[k];
    };
    auto find = [&](std::string_view t, const View* view) {
      rules->Find(t, found);
      original(view);
    };
    // The view without terminal codes holds all the text does, but for the strings of operating
    // system commands (a link's address, a title).
    if ((base == nullptr || strings) && look.plain) find(text, nullptr);
    for (const View* view : viewed)
      if (view != nullptr && lookOf(view).plain) find(view->text, view);
    // A document's structure as written, and as its escapes decoded write it: its pairs hold
    // only the document's own words.
    const View* documents[] = {base, last != base ? last : nullptr};
    for (size_t k = 0; k < 2; ++k) {
      const View* view = documents[k];
      if (k == 1 && view == nullptr) continue;
      if (!lookOf(view).Document()) continue;
      const std::string_view document = view != nullptr ? std::string_view(view->text) : text;
      if (auto structure = rules->Structure(document); !structure.empty()) {
        const View pairs = redact::pairs(std::move(structure), document, view);
        if (shapes.LookAt(pairs.text).plain) find(pairs.text, &pairs);
      }
    }
  }
  const std::string_view decoded = last != nullptr ? std::string_view(last->text) : text;
  // The chances of a token across seams are the text's own, or its codes' view's when it holds
  // no string; with an escape or a code left there, what the decoded text holds.
  bool open = look.escapes || look.codes;
  Shapes::Look seen = look;
  if (codes && !strings) {
    seen = shapes.LookAt(bare);
    open = seen.escapes || seen.codes;
  }
  const bool seamedMay = rules != nullptr && (open ? seamedChance(decoded) : seen.seamed);
  const bool encodedMay = rules != nullptr && (open ? encodedChance(decoded) : seen.encoded);
  // Without escapes, the held set read the text as written past every seam there.
  const bool heldInViews = anyHeld && views;
  if (!seamedMay && !encodedMay && !heldInViews) return;
  if (const auto marked = seams(decoded, last)) {
    if (seamedMay) rules->seamed.Find(marked->text, found);
    if (encodedMay) rules->encoded.Find(marked->text, found);
    if (heldInViews) held.Find(marked->text, found);
    original(&*marked);
  } else if (heldInViews && last != nullptr) {
    held.Find(decoded, found);
    original(last);
  }
}

// The forms a held secret is looked for in: as normalHeld gives it, and in its two-letter form
// when it has one; none shorter than kMinHeldSecret.
std::vector<std::string> heldForms(std::string_view value) {
  std::vector<std::string> out;
  if (value.size() < kMinHeldSecret) return out;
  std::string normal = normalHeld(value);
  if (normal.size() < kMinHeldSecret) return out;
  if (std::string two = twoLetterForm(normal); two != normal) out.push_back(std::move(two));
  out.insert(out.begin(), std::move(normal));
  return out;
}

// text with each span, and each run of overlapping or touching spans, replaced by the marker.
std::string replaceSpans(std::string_view text, std::vector<Span>& spans) {
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t i = 0; i < spans.size();) {
    const size_t begin = spans[i].begin;
    size_t end = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin <= end; ++i)
      end = std::max(end, spans[i].end);
    out.append(text.substr(pos, begin - pos));
    out += kMarker;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

Redactor::Redactor(std::string home) : rules_(std::make_unique<Rules>()), home_(std::move(home)) {
  if (!home_.empty() && home_.back() == '/') home_.pop_back();
}

Redactor::~Redactor() = default;

std::string Redactor::String(std::string_view text) const {
  if (text.empty()) return std::string();
  const auto held = rules_->Held();
  std::vector<Span> spans;
  findSecrets(text, &rules_->shapes, *held, spans);
  std::string out = replaceSpans(text, spans);
  if (home_.size() > 1) {
    std::string result;
    size_t pos = 0;
    while (true) {
      size_t hit = out.find(home_, pos);
      if (hit == std::string::npos) break;
      result.append(out, pos, hit - pos);
      result += '~';
      pos = hit + home_.size();
    }
    if (pos > 0) {
      result.append(out, pos);
      out = std::move(result);
    }
  }
  return out;
}

std::string Redactor::HeldSecrets(std::string_view text) const {
  std::vector<Span> spans;
  findSecrets(text, nullptr, *rules_->Held(), spans);
  return replaceSpans(text, spans);
}

std::string Secrets(std::string_view text, std::span<const std::string> secrets) {
  std::vector<std::string> normal;
  for (const std::string& s : secrets)
    for (std::string& form : heldForms(s))
      normal.push_back(std::move(form));
  if (normal.empty()) return std::string(text);
  // A caller cleans many texts with the same secrets: their expressions are kept for the next.
  thread_local std::shared_ptr<const HeldSet> last;
  if (last == nullptr || last->Secrets() != normal)
    last = std::make_shared<const HeldSet>(std::move(normal));
  std::vector<Span> spans;
  findSecrets(text, nullptr, *last, spans);
  return replaceSpans(text, spans);
}

void Redactor::Hold(std::string_view value) {
  std::vector<std::string> forms = heldForms(value);
  if (forms.empty()) return;
  std::lock_guard lock(rules_->heldMu);
  std::vector<std::string> held = rules_->held->Secrets();
  const size_t before = held.size();
  for (std::string& form : forms)
    if (std::find(held.begin(), held.end(), form) == held.end()) held.push_back(std::move(form));
  if (held.size() == before) return;
  rules_->held = std::make_shared<const HeldSet>(std::move(held));
}

std::vector<Redactor::Removal> Redactor::Removed(std::string_view text) const {
  std::vector<Span> spans;
  findSecrets(text, &rules_->shapes, *rules_->Held(), spans);
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Removal> out;
  for (const Span& s : spans)
    out.push_back(
        {s.rule != nullptr ? s.rule : "", std::string(text.substr(s.begin, s.end - s.begin))});
  return out;
}

std::vector<std::string> Redactor::RuleIds() {
  return shapes().RuleIds();
}

bool Redactor::SecretName(std::string_view name) const {
  return RE2::FullMatch(name, rules_->shapes.secretName);
}

std::string Secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(secret, pos)) != std::string::npos) {
    out.replace(pos, secret.size(), kMarker);
    pos += kMarker.size();
  }
  return out;
}

base::Attr Redactor::ReplaceAttr(std::span<const std::string>, base::Attr a) const {
  // Keys are a program's own words: one look tells most of them name no secret and hold none.
  const Shapes::Chance key = rules_->shapes.MayFind(a.key);
  const bool keyMayHold =
      key.plain || key.seamed || key.encoded || key.views || rules_->Held()->In(a.key);
  // A record is a JSON object: a member named for a secret holds one, whatever it looks like.
  if (key.plain && !a.value.If<std::monostate>() && !a.value.If<base::Group>() &&
      SecretName(a.key)) {
    a.value = std::string(kMarker);
  } else if (const auto* s = a.value.If<std::string>()) {
    std::string cleaned = String(*s);
    if (cleaned != *s) a.value = std::move(cleaned);
  } else if (const auto* e = a.value.If<base::Error>()) {
    a.value = String(*e ? e->Text() : std::string("<nil>"));
  }
  // A key is written as plainly as a value.
  if (keyMayHold) {
    if (std::string cleaned = String(a.key); cleaned != a.key) a.key = std::move(cleaned);
  }
  return a;
}

base::Logger::ReplaceAttr Hook(std::shared_ptr<const Redactor> r) {
  return [r = std::move(r)](std::span<const std::string> groups, base::Attr a) {
    return r->ReplaceAttr(groups, std::move(a));
  };
}

}  // namespace skeldrin::redact
