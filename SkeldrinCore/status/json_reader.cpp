/*
 * Turns a JSON body into typed values and keeps the first error met on the way. parseObject()
 * yields the root object; a Reader then looks up keys in it and hands each value to a callback
 * that checks its kind and stores it. A value of the wrong kind is not stored but goes through
 * mismatch() to fail(), which adds the path to the value. Field readers such as text() return
 * nothing, so a caller learns of a failure from the Reader's error member.
 */
#include "SkeldrinCore/status/json_reader.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "SkeldrinCore/process/json.h"
#include "SkeldrinCore/status/capacity.h"
#include "SkeldrinCore/status/timestamps.h"
#include "SkeldrinCore/status/transport.h"
#include "internal/base/utf8.h"

namespace skeldrin::app::statusjson {

namespace {

// 2^63 and 2^64, both exact as doubles.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// A number with a fraction part of zero (3.0, 1e3) counts as an integer; 3.5 does not.
std::optional<double> integralDouble(const json& v) {
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  // The finite check is needed for infinity, which equals its own truncation and would otherwise
  // pass as an integer.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return d;
}

std::optional<quint64> asUint64(const json& v) {
  // The unsigned test comes first because is_number_integer() is also true for unsigned values,
  // and those above 2^63 - 1 would not survive the signed read below.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<quint64>(i);
  }
  // The upper bound is strict: 2^64 itself does not fit, and converting a double outside the
  // target's range is undefined behaviour.
  if (auto d = integralDouble(v); d && *d >= 0 && *d < kTwoTo64) {
    return static_cast<quint64>(*d);
  }
  return std::nullopt;
}

}  // namespace

// An integer, or a number with a zero fraction, within 64 signed bits.
std::optional<qint64> int64Value(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
    return static_cast<qint64>(u);
  }
  // The lower bound is inclusive since -2^63 fits, while 2^63 does not. The limit is not written
  // as the largest qint64, because that rounds up to 2^63 as a double.
  if (auto d = integralDouble(v); d && *d >= -kTwoTo63 && *d < kTwoTo63) {
    return static_cast<qint64>(*d);
  }
  return std::nullopt;
}

// How an error names what it found: numbers by their value, everything else by its kind.
QString describeValue(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return QStringLiteral("null");
    case json::value_t::boolean:
      return QStringLiteral("a boolean");
    case json::value_t::string:
      return QStringLiteral("a string");
    case json::value_t::array:
      return QStringLiteral("an array");
    case json::value_t::object:
      return QStringLiteral("an object");
    // Numbers land here, and dump() writes them as JSON text, so 3.5 becomes "the number 3.5".
    default:
      return QStringLiteral("the number ") + QString::fromStdString(v.dump());
  }
}

std::expected<json, DecodeError> parseObject(const QByteArray& body) {
  // A daemon's text with a stray byte still reads: invalid sequences become U+FFFD.
  auto read = readJSON(body, {.maxBytes = base::JSONBytes(HTTPRequest::defaultMaxBodyBytes),
                              .replaceInvalidUTF8 = true});
  if (!read) {
    // The path stays empty because the failure concerns the whole body, not a field in it.
    return std::unexpected(DecodeError{
        DecodeError::Kind::notJSON,
        {},
        QStringLiteral("not valid JSON: ") + QString::fromStdString(read.error().Text())});
  }
  json doc = std::move(*read);
  if (!doc.is_object()) {
    return std::unexpected(
        DecodeError{DecodeError::Kind::notObject,
                    {},
                    QStringLiteral("expected an object but found ") + describeValue(doc)});
  }
  return doc;
}

void Reader::fail(DecodeError::Kind kind, const QString& message) {
  // The first error stays; later ones are dropped, so reading may go on after a failure without
  // hiding its cause.
  if (error) return;
  QStringList path;
  // The path is taken from path_ as it stands now, so fail() must run while the steps to the bad
  // value are still on it. Steps "slots", index 2 and "name" give "slots.[2].name".
  for (const Step& step : path_) {
    path << (step.isIndex
                 ? QStringLiteral("[%1]").arg(step.index)
                 : QString::fromUtf8(step.key.data(), static_cast<qsizetype>(step.key.size())));
  }
  error = DecodeError{kind, path.join(QLatin1Char('.')), message};
}

void Reader::mismatch(const json& v, const char* expected) {
  fail(DecodeError::Kind::typeMismatch,
       QStringLiteral("expected %1 but found %2").arg(QLatin1String(expected), describeValue(v)));
}

bool Reader::asText(const json& v, QString& out) {
  if (!v.is_string()) {
    mismatch(v, "a string");
    return false;
  }
  // On a mismatch this line is not reached, so out keeps the value the caller gave it.
  out = QString::fromStdString(v.get_ref<const std::string&>());
  return true;
}

void Reader::text(const json& obj, std::string_view key, QString& out) {
  field(obj, key, [&](const json& v) { asText(v, out); });
}

void Reader::optionalText(const json& obj, std::string_view key, std::optional<QString>& out) {
  field(obj, key, [&](const json& v) {
    // An empty string is accepted without an error but leaves out as it was, so "" reads like a
    // missing value.
    if (QString s; asText(v, s) && !s.isEmpty()) out = s;
  });
}

bool Reader::asInteger(const json& v, qint64& out) {
  auto n = int64Value(v);
  if (!n) {
    mismatch(v, "a 64-bit integer");
    return false;
  }
  out = *n;
  return true;
}

void Reader::integer(const json& obj, std::string_view key, qint64& out) {
  field(obj, key, [&](const json& v) { asInteger(v, out); });
}

void Reader::optionalInteger(const json& obj, std::string_view key, std::optional<qint64>& out) {
  field(obj, key, [&](const json& v) {
    // Reading into a local first keeps the optional unset when the value is not an integer.
    if (qint64 n = 0; asInteger(v, n)) out = n;
  });
}

void Reader::unsignedInteger(const json& obj, std::string_view key, quint64& out) {
  field(obj, key, [&](const json& v) {
    if (auto n = asUint64(v)) {
      out = *n;
    } else {
      mismatch(v, "an unsigned 64-bit integer");
    }
  });
}

void Reader::boolean(const json& obj, std::string_view key, bool& out) {
  field(obj, key, [&](const json& v) {
    if (!v.is_boolean()) return mismatch(v, "a boolean");
    out = v.get<bool>();
  });
}

void Reader::date(const json& obj, std::string_view key, std::optional<QDateTime>& out) {
  field(obj, key, [&](const json& v) {
    QString s;
    if (!asText(v, s)) return;
    auto parsed = DaemonTimestamp::parse(s);
    // A string that does not parse is reported as corrupted data, whereas a value that is not a
    // string has already been reported by asText() as a type mismatch.
    if (!parsed) return fail(DecodeError::Kind::dataCorrupted, parsed.error().description());
    out = *parsed;
  });
}

void Reader::texts(const json& obj, std::string_view key, std::vector<QString>& out) {
  elements(obj, key, [&](const json& v) {
    // An element that is not a string is recorded as an error and not appended, so out can be
    // shorter than the array.
    if (QString s; asText(v, s)) out.push_back(s);
  });
}

// The result comes back even when a field failed, with that field left at its initial value; check
// r.error before relying on it.
Capacity readCapacity(Reader& r, const json& obj) {
  Capacity c;
  r.integer(obj, "maxSlots", c.maxSlots);
  r.optionalText(obj, "limitedBy", c.limitedBy);
  r.object(obj, "host", [&](const json& h) {
    CapacityHost host;
    r.unsignedInteger(h, "memoryBytes", host.memoryBytes);
    r.unsignedInteger(h, "diskFreeBytes", host.diskFreeBytes);
    r.unsignedInteger(h, "diskTotalBytes", host.diskTotalBytes);
    // Assigned inside the callback, so c.host stays as Capacity initialises it unless the "host"
    // object is read.
    c.host = host;
  });
  r.optionalInteger(obj, "configuredSlots", c.configuredSlots);
  r.optionalInteger(obj, "effectiveSlots", c.effectiveSlots);
  r.texts(obj, "warnings", c.warnings);
  return c;
}

}  // namespace skeldrin::app::statusjson
