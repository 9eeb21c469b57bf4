/*
 * Turns the vault's JSON bytes into VaultContents and back. Reading parses with nlohmann, converts
 * the tree to JSONValue, checks the version, then takes out the known fields and keeps the rest in
 * unknown. Writing goes the other way: fields merges both groups, the version is added, and the
 * append functions build the text by hand so that equal contents give equal bytes. fromFields
 * joins the two paths by encoding its fields and decoding the result.
 */
#include "SkeldrinCore/vault/contents.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "SkeldrinCore/process/boundedfile.h"
#include "SkeldrinCore/process/json.h"

namespace skeldrin::app {
namespace {

void appendJSONString(QByteArray& out, const QString& s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char c : s.toUtf8()) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xf];
          out += hex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendJSONNumber(QByteArray& out, double x) {
  // The bound keeps the cast to qint64 in range. So 1.0 is written as 1 and -4.0 as -4, while 2.5
  // and 1e15 itself go on to nlohmann, which gives 2.5 and 1e+15.
  if (std::isfinite(x) && x == std::round(x) && std::fabs(x) < 1e15) {
    out += QByteArray::number(static_cast<qint64>(x));
    return;
  }
  // nlohmann writes the shortest text that reads back as the same double.
  out += QByteArray::fromStdString(nlohmann::json(x).dump());
}

// Keys in ascending order of their UTF-8 bytes.
template <class Map>
std::vector<std::pair<QByteArray, const typename Map::mapped_type*>> sortedByUTF8Key(const Map& m) {
  std::vector<std::pair<QByteArray, const typename Map::mapped_type*>> out;
  // The pairs point at the values inside m, so m must stay alive and unchanged while the result is
  // in use.
  for (const auto& [k, v] : m)
    out.emplace_back(k.toUtf8(), &v);
  // The map's own order will not do: QString compares UTF-16 units, which puts U+1F600 (first unit
  // D83D) before U+FF5E, while in UTF-8 its first byte F0 comes after EF.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Declared ahead because objects and values call each other for nested data.
void appendJSONValue(QByteArray& out, const JSONValue& v);

void appendJSONObject(QByteArray& out, const JSONValue::Object& o) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : sortedByUTF8Key(o)) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, QString::fromUtf8(key));
    out += ':';
    appendJSONValue(out, *value);
  }
  out += '}';
}

void appendJSONValue(QByteArray& out, const JSONValue& v) {
  if (v.isNull()) {
    out += "null";
  } else if (const bool* b = v.boolean()) {
    out += *b ? "true" : "false";
  } else if (const double* n = v.number()) {
    appendJSONNumber(out, *n);
  } else if (const QString* s = v.string()) {
    appendJSONString(out, *s);
  } else if (const JSONValue::Array* a = v.array()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ',';
      appendJSONValue(out, (*a)[i]);
    }
    out += ']';
  } else if (const JSONValue::Object* o = v.object()) {
    appendJSONObject(out, *o);
  }
}

JSONValue jsonValueFrom(const nlohmann::json& j) {
  if (j.is_null()) return JSONValue::Null{};
  if (j.is_boolean()) return j.get<bool>();
  // Integers become doubles as well, so digits beyond a double's precision are lost:
  // 12345678901234567890 is later written as 1.2345678901234567e+19.
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return QString::fromStdString(j.get<std::string>());
  if (j.is_array()) {
    JSONValue::Array a;
    for (const auto& e : j)
      a.push_back(jsonValueFrom(e));
    return a;
  }
  JSONValue::Object o;
  for (const auto& [k, e] : j.items())
    o[QString::fromStdString(k)] = jsonValueFrom(e);
  return o;
}

// A missing key or null: nothing; a string: its text; anything else: corrupt.
std::expected<std::optional<QString>, VaultCodingError> optionalVaultText(
    const JSONValue::Object& o, const QString& key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.isNull()) return std::nullopt;
  if (const QString* s = it->second.string()) return *s;
  return std::unexpected(VaultCodingError::corrupt(key + QStringLiteral(" is not a string")));
}

}  // namespace

QByteArray JSONValue::encoded() const {
  QByteArray out;
  appendJSONValue(out, *this);
  return out;
}

QString VaultCodingError::description() const {
  if (kind == Kind::corrupt) {
    return QStringLiteral("Skeldrin's saved secrets are unreadable (") + reason +
           QStringLiteral(").");
  }
  // Beyond a signed 64-bit integer the number is shown whole, without an exponent.
  QString number = std::fabs(version) < 9.2e18 ? QString::number(static_cast<qint64>(version))
                                               : QString::number(version, 'f', 0);
  return QStringLiteral("A newer Skeldrin saved your secrets (format v") + number +
         QStringLiteral("). Update this copy of Skeldrin.");
}

// The checks run in a fixed order and the first failure is returned. The version comes before the
// fields, so {"v":2,"githubToken":5} is reported as a newer format and not as corrupt, since a
// later format may store a field differently.
std::expected<VaultContents, VaultCodingError> VaultContents::decode(const QByteArray& data) {
  const auto notObject = VaultCodingError::corrupt(QStringLiteral("not a JSON object"));
  // The contents are flat: a deep nesting would only exhaust the stack of the reading below.
  auto parsed = readJSON(data, {.maxBytes = base::JSONBytes(kMaxBoundedFileBytes)});
  // Tested before the general failure below, which would otherwise report deep nesting as "not a
  // JSON object".
  if (!parsed && base::As<base::JSONTooDeep>(parsed.error())) {
    return std::unexpected(VaultCodingError::corrupt(
        QStringLiteral("nested more than %1 levels deep").arg(base::kMaxJSONNesting)));
  }
  if (!parsed || !parsed->is_object()) return std::unexpected(notObject);
  JSONValue root = jsonValueFrom(*parsed);
  // The object is there because is_object was checked above; o refers into root, which must live
  // as long as o is used.
  const JSONValue::Object& o = *root.object();

  const auto missingVersion = VaultCodingError::corrupt(QStringLiteral("missing version"));
  auto v = o.find(QStringLiteral("v"));
  if (v == o.end() || v->second.number() == nullptr) return std::unexpected(missingVersion);
  double number = *v->second.number();
  // The test is on the value, not its spelling: 1.0 passes, while 1.5, 0 and -3 count as a missing
  // version.
  if (number != std::round(number) || number < 1) return std::unexpected(missingVersion);
  if (number > version) return std::unexpected(VaultCodingError::newerVersion(number));

  VaultContents c;
  auto token = optionalVaultText(o, QStringLiteral("githubToken"));
  if (!token) return std::unexpected(token.error());
  // The result wraps an optional, so one dereference copies absence as absence and an empty text
  // as a present, empty one.
  c.githubToken = *token;
  auto login = optionalVaultText(o, QStringLiteral("githubLogin"));
  if (!login) return std::unexpected(login.error());
  c.githubLogin = *login;

  // A null adminTokens counts as missing, like a null token or login.
  if (auto a = o.find(QStringLiteral("adminTokens")); a != o.end() && !a->second.isNull()) {
    const JSONValue::Object* tokens = a->second.object();
    if (tokens == nullptr) {
      return std::unexpected(
          VaultCodingError::corrupt(QStringLiteral("adminTokens is not an object")));
    }
    for (const auto& [url, value] : *tokens) {
      const QString* s = value.string();
      if (s == nullptr) {
        return std::unexpected(
            VaultCodingError::corrupt(QStringLiteral("admin token is not a string")));
      }
      c.adminTokens[url] = *s;
    }
  }

  // The keys handled above stay out of unknown, so an old value cannot return from there after its
  // field is cleared.
  for (const auto& [key, value] : o) {
    if (key == QLatin1String("v") || key == QLatin1String("githubToken") ||
        key == QLatin1String("githubLogin") || key == QLatin1String("adminTokens")) {
      continue;
    }
    c.unknown[key] = value;
  }
  return c;
}

JSONValue::Object VaultContents::fields() const {
  // Starts from the unknown keys so that the named fields, set afterwards, win if a key is in
  // both. An empty adminTokens map adds no key.
  JSONValue::Object o(unknown.begin(), unknown.end());
  if (githubToken) o[QStringLiteral("githubToken")] = *githubToken;
  if (githubLogin) o[QStringLiteral("githubLogin")] = *githubLogin;
  if (!adminTokens.empty()) {
    JSONValue::Object tokens;
    for (const auto& [url, token] : adminTokens)
      tokens[url] = token;
    o[QStringLiteral("adminTokens")] = std::move(tokens);
  }
  return o;
}

// Going through the bytes applies decode's checks to the fields. Fields it refuses, such as a
// number under githubToken, give empty contents instead of an error.
VaultContents VaultContents::fromFields(const JSONValue::Object& fields) {
  JSONValue::Object o = fields;
  o[QStringLiteral("v")] = static_cast<double>(version);
  // Fields taken from decoded contents always decode again.
  return decode(JSONValue(std::move(o)).encoded()).value_or(VaultContents{});
}

QByteArray VaultContents::encoded() const {
  JSONValue::Object o = fields();
  // Set last, so it replaces a "v" that a caller may have put into unknown.
  o[QStringLiteral("v")] = static_cast<double>(version);
  return JSONValue(std::move(o)).encoded();
}

}  // namespace skeldrin::app
