#pragma once

// Reading the daemon's JSON documents into records, for the decoders of this folder only: every
// key is optional, null counts as missing, and the first value of the wrong type stops the
// reading with an error that names its path.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "SkeldrinCore/status/decode_error.h"

namespace skeldrin::app {

struct Capacity;

namespace statusjson {

using json = nlohmann::json;

// An integer, or a number with a zero fraction (3.0, 1e3), within 64 signed bits.
std::optional<qint64> int64Value(const json& v);

// How an error names what it found: numbers by their value, everything else by its kind.
QString describeValue(const json& v);

// The body as a JSON object, or why it is none.
[[nodiscard]] std::expected<json, DecodeError> parseObject(const QByteArray& body);

class Reader {
 public:
  // Set by the first failure; every later read is then skipped.
  std::optional<DecodeError> error;

  void text(const json& obj, std::string_view key, QString& out);
  // "" gives none.
  void optionalText(const json& obj, std::string_view key, std::optional<QString>& out);
  void integer(const json& obj, std::string_view key, qint64& out);
  void optionalInteger(const json& obj, std::string_view key, std::optional<qint64>& out);
  void unsignedInteger(const json& obj, std::string_view key, quint64& out);
  void boolean(const json& obj, std::string_view key, bool& out);
  // A daemon timestamp; a malformed text fails as corrupted data.
  void date(const json& obj, std::string_view key, std::optional<QDateTime>& out);
  void texts(const json& obj, std::string_view key, std::vector<QString>& out);
  // A string handed to parse, which never fails on the content.
  template <class E, class F>
  void lenient(const json& obj, std::string_view key, E& out, F parse) {
    field(obj, key, [&](const json& v) {
      if (QString s; asText(v, s)) out = parse(s);
    });
  }

  // fn(object) for an object under key.
  template <class F>
  void object(const json& obj, std::string_view key, F fn) {
    field(obj, key, [&](const json& v) {
      if (!v.is_object()) return mismatch(v, "an object");
      fn(v);
    });
  }

  // A list of records: read(object) for each element, which must be an object.
  template <class T, class F>
  void records(const json& obj, std::string_view key, std::vector<T>& out, F read) {
    elements(obj, key, [&](const json& v) {
      if (!v.is_object()) return mismatch(v, "an object");
      T record = read(*this, v);
      if (!error) out.push_back(std::move(record));
    });
  }

  // The same, except that a missing or null list is none rather than empty.
  template <class T, class F>
  void optionalRecords(const json& obj, std::string_view key, std::optional<std::vector<T>>& out,
                       F read) {
    field(obj, key, [&](const json&) { out.emplace(); });
    if (out) records(obj, key, *out, read);
  }

 private:
  // fn(value) when key is present and not null, with the key on the path meanwhile.
  template <class F>
  void field(const json& obj, std::string_view key, F fn) {
    if (error) return;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    path_.push_back({key, 0, false});
    fn(*it);
    path_.pop_back();
  }

  // each(element) for an array under key, with the index on the path meanwhile.
  template <class F>
  void elements(const json& obj, std::string_view key, F each) {
    field(obj, key, [&](const json& v) {
      if (!v.is_array()) return mismatch(v, "an array");
      for (std::size_t i = 0; i < v.size() && !error; ++i) {
        path_.push_back({{}, i, true});
        each(v[i]);
        path_.pop_back();
      }
    });
  }

  bool asText(const json& v, QString& out);
  bool asInteger(const json& v, qint64& out);
  void mismatch(const json& v, const char* expected);
  void fail(DecodeError::Kind kind, const QString& message);

  // A key or a list index. The path's text is made only when a read fails: a whole snapshot is
  // read on every poll.
  struct Step {
    std::string_view key;
    std::size_t index;
    bool isIndex;
  };
  std::vector<Step> path_;
};

// The capacity object of the status snapshot and of `capacity --json`.
Capacity readCapacity(Reader& r, const json& obj);

}  // namespace statusjson
}  // namespace skeldrin::app
