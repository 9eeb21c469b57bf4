#include "SkeldrinCore/diagnostics/secretredactor.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/jsondepth.h"
#include "internal/fleet/status_json.h"
#include "internal/redact/redact.h"

namespace skeldrin::app {

namespace {

// The largest document the app redacts is a status of the daemon; a larger text is redacted as
// text.
constexpr base::JSONBytes kMaxDocument{fleet::kMaxStatusBytes};

}  // namespace

namespace {

// The token rules alone, compiled once for the process; the home folder is ours to replace.
const redact::Redactor& secretRedactorRules() {
  static const redact::Redactor rules;
  return rules;
}

// One redaction's inputs in the bytes the rules work on.
class Cleaner {
 public:
  Cleaner(const QList<QString>& knownSecrets, const QString& home) {
    // A short value would erase ordinary words.
    for (const QString& secret : knownSecrets) {
      if (secret.size() >= 8) secrets_.push_back(secret.toStdString());
    }
    if (home.size() >= 2) home_ = home.toStdString();
  }

  std::string operator()(std::string_view text) const {
    std::string out = redact::Secrets(text, secrets_);
    out = secretRedactorRules().String(out);
    if (!home_.empty()) out = replaceAll(out, home_, "~");
    return out;
  }

 private:
  static std::string replaceAll(const std::string& text, const std::string& from,
                                std::string_view to) {
    std::string out;
    size_t pos = 0;
    while (true) {
      const size_t hit = text.find(from, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    if (pos == 0) return text;
    out.append(text, pos);
    return out;
  }

  std::vector<std::string> secrets_;
  std::string home_;
};

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// text, a valid JSON document, with each string cleaned; a string left as it was keeps its
// bytes, escapes and all.
std::string cleanStrings(const std::string& text, const Cleaner& clean) {
  using nlohmann::json;
  const std::string marker = SecretRedactor::marker.toStdString();
  std::string out;
  out.reserve(text.size());
  bool secretValueNext = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (secretValueNext && (c == '-' || (c >= '0' && c <= '9'))) {
      // A number is a secret's value too; a string marker keeps the document valid.
      size_t end = i + 1;
      while (end < text.size() &&
             std::string_view("0123456789.eE+-").find(text[end]) != std::string_view::npos)
        ++end;
      out += nlohmann::json(marker).dump();
      secretValueNext = false;
      i = end;
      continue;
    }
    if (secretValueNext && (c == '[' || c == '{')) {
      // An array or an object goes whole, to its matching close, whatever its strings hold.
      const size_t end = std::min(base::BracketClose(text, i), text.size());
      out += nlohmann::json(marker).dump();
      secretValueNext = false;
      i = end + 1;
      continue;
    }
    if (c != '"') {
      out += c;
      if (!isJSONSpace(c) && c != ':') secretValueNext = false;
      ++i;
      continue;
    }
    size_t end = i + 1;
    bool escaped = false;
    while (end < text.size() && text[end] != '"') {
      if (text[end] == '\\') {
        escaped = true;
        ++end;
      }
      ++end;
    }
    const std::string_view token(text.data() + i, end + 1 - i);
    // The document was read whole before: the string's token reads.
    const std::string decoded =
        escaped ? base::ReadJSON(token, {.maxBytes = kMaxDocument}).value().get<std::string>()
                : std::string(token.substr(1, token.size() - 2));
    size_t next = end + 1;
    while (next < text.size() && isJSONSpace(text[next]))
      ++next;
    const bool isKey = next < text.size() && text[next] == ':';
    std::string cleaned;
    if (isKey) {
      cleaned = clean(decoded);
      secretValueNext = secretRedactorRules().SecretName(decoded);
    } else {
      cleaned = secretValueNext && !decoded.empty() ? marker : clean(decoded);
      secretValueNext = false;
    }
    if (cleaned == decoded) {
      out += token;
    } else {
      out += json(cleaned).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    i = end + 1;
  }
  return out;
}

}  // namespace

QString SecretRedactor::redact(const QString& text, const QList<QString>& knownSecrets,
                               const QString& home) {
  const std::string bytes = text.toStdString();
  const std::string cleaned = Cleaner(knownSecrets, home)(bytes);
  return cleaned == bytes ? text : QString::fromStdString(cleaned);
}

QString SecretRedactor::redactDocument(const QString& text, const QList<QString>& knownSecrets,
                                       const QString& home) {
  const Cleaner clean(knownSecrets, home);
  const std::string bytes = text.toStdString();
  if (!base::IsJSON(bytes, {.maxBytes = kMaxDocument})) return QString::fromStdString(clean(bytes));
  return QString::fromStdString(cleanStrings(bytes, clean));
}

}  // namespace skeldrin::app
