#include "internal/redact/redact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <vector>

namespace skeldrin::redact {

namespace {

// The names of members and parameters that hold a secret, as an expression without groups.
constexpr const char* kSecretName =
    "[A-Za-z0-9_.-]*(?:token|password|passwd|secret|jitconfig|jit_config|authorization)";

}  // namespace

struct Redactor::Rules {
  struct Rule {
    std::unique_ptr<RE2> re;
    std::string rewrite;
  };
  std::vector<Rule> list;
  RE2 secretName{std::string("(?i)") + kSecretName};
  // Every pattern at once: most texts match none, and one pass tells so.
  RE2::Set any{RE2::DefaultOptions, RE2::UNANCHORED};

  Rules() {
    const char* replaced = "[REDACTED]";
    const char* keepNameAndGap = "\\1\\2[REDACTED]";
    const char* keepLead = "\\1[REDACTED]";
    Add(R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{16,})", replaced);
    Add(R"(\bgithub_pat_[A-Za-z0-9_]{20,})", replaced);
    // A JSON web token's header and payload; the signature after them stays.
    Add(R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{40,})", replaced);
    // A no-break space counts as a gap: pasted text carries them.
    Add(R"((?i)\b(bearer|token)([\s\pZ]+)[A-Za-z0-9._~+/=-]{16,})", keepNameAndGap);
    Add(R"((?i)\b(ACTIONS_RUNNER_INPUT_JITCONFIG|SKELDRIN_GITHUB_TOKEN|GITHUB_TOKEN|GH_TOKEN|adminToken)(["']?\s*[=:]\s*["']?)[^\s"',}]+)",
        keepNameAndGap);
    // An Authorization header's credentials of any length (Basic, a short token); the name of a
    // known scheme stays.
    Add(R"((?i)\b(authorization["']?[\s\pZ]*[=:][\s\pZ]*["']?)"
        R"((?:(?:basic|bearer|token|digest|negotiate|ntlm|dpop)[\s\pZ]+)?)[^\s"',}]+)",
        keepLead);
    // A link's user and password; a user without a password stays.
    Add(R"(\b([A-Za-z][A-Za-z0-9+.-]*://)[^\s/?#@"'<>:]*:[^\s/?#@"'<>]*@)", "\\1[REDACTED]@");
    Add(R"((?i)([?&][A-Za-z0-9_.-]*(?:token|password|passwd|secret)=)[^\s&#"'<>]+)", keepLead);
    // A quoted member whose name says it holds a secret, in JSON or a language's literal.
    for (const char* quote : {"\"", "'"}) {
      const std::string q(quote);
      Add("(?i)(" + q + "(?:" + kSecretName + ")" + q + R"([\s\pZ]*:[\s\pZ]*)" + q + ")(?:[^" + q +
              R"(\\]|\\.)+)",
          keepLead);
    }
    // Encoded JSON, as a runner's just-in-time configuration travels, without its name.
    Add(R"(\bey[IJ][A-Za-z0-9+/_-]{40,}={0,2})", replaced);
    if (!any.Compile()) std::abort();
  }

  void Add(const std::string& pattern, const char* rewrite) {
    auto re = std::make_unique<RE2>(pattern);
    if (!re->ok()) std::abort();  // the patterns are fixed; a bad one is a programming error
    list.push_back(Rule{std::move(re), rewrite});
    if (any.Add(pattern, nullptr) < 0) std::abort();
  }
};

Redactor::Redactor(std::string home) : rules_(std::make_unique<Rules>()), home_(std::move(home)) {
  if (!home_.empty() && home_.back() == '/') home_.pop_back();
}

Redactor::~Redactor() = default;

std::string Redactor::String(std::string_view text) const {
  std::string out(text);
  if (out.empty()) return out;
  if (rules_->any.Match(out, nullptr)) {
    for (const auto& rule : rules_->list)
      RE2::GlobalReplace(&out, *rule.re, rule.rewrite);
  }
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

bool Redactor::SecretName(std::string_view name) const {
  return RE2::FullMatch(name, rules_->secretName);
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
  if (const auto* s = a.value.If<std::string>()) {
    std::string cleaned = String(*s);
    if (cleaned != *s) a.value = std::move(cleaned);
  } else if (const auto* e = a.value.If<base::Error>()) {
    a.value = String(*e ? e->Text() : std::string("<nil>"));
  }
  return a;
}

base::Logger::ReplaceAttr Hook(std::shared_ptr<const Redactor> r) {
  return [r = std::move(r)](std::span<const std::string> groups, base::Attr a) {
    return r->ReplaceAttr(groups, std::move(a));
  };
}

}  // namespace skeldrin::redact
