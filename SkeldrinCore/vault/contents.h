#pragma once

// The one JSON object the app shares with the daemon: the GitHub token and login, the admin
// tokens per daemon URL, and every key another program or version wrote, kept as read.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace skeldrin::app {

// Any JSON value, kept through a read and a write. Numbers pass through a double.
class JSONValue {
 public:
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using Array = std::vector<JSONValue>;
  using Object = std::map<QString, JSONValue>;

  JSONValue() = default;
  JSONValue(Null) {}
  JSONValue(bool b) : value_(b) {}
  JSONValue(double n) : value_(n) {}
  JSONValue(QString s) : value_(std::move(s)) {}
  JSONValue(Array a) : value_(std::move(a)) {}
  JSONValue(Object o) : value_(std::move(o)) {}

  bool isNull() const { return std::holds_alternative<Null>(value_); }
  const bool* boolean() const { return std::get_if<bool>(&value_); }
  const double* number() const { return std::get_if<double>(&value_); }
  const QString* string() const { return std::get_if<QString>(&value_); }
  const Array* array() const { return std::get_if<Array>(&value_); }
  const Object* object() const { return std::get_if<Object>(&value_); }

  // Numbers compare as doubles (1 equals 1.0); a bool never equals a number.
  friend bool operator==(const JSONValue&, const JSONValue&) = default;

  // Compact JSON: keys in ascending byte order, "/" escaped, whole numbers below 10^15 without a
  // fraction.
  QByteArray encoded() const;

 private:
  std::variant<Null, bool, double, QString, Array, Object> value_;
};

struct VaultCodingError {
  enum class Kind { corrupt, newerVersion };
  Kind kind = Kind::corrupt;
  QString reason;      // corrupt
  double version = 0;  // newerVersion: the stored version
  QString description() const;

  static VaultCodingError corrupt(QString reason) { return {Kind::corrupt, std::move(reason), 0}; }
  static VaultCodingError newerVersion(double version) { return {Kind::newerVersion, {}, version}; }
  friend bool operator==(const VaultCodingError&, const VaultCodingError&) = default;
};

struct VaultContents {
  static constexpr int64_t version = 1;

  std::optional<QString> githubToken;
  std::optional<QString> githubLogin;
  std::map<QString, QString> adminTokens;  // daemon base URL -> token
  std::map<QString, JSONValue> unknown;    // every other key, as read

  bool isEmpty() const { return *this == VaultContents{}; }
  friend bool operator==(const VaultContents&, const VaultContents&) = default;

  [[nodiscard]] static std::expected<VaultContents, VaultCodingError> decode(
      const QByteArray& data);
  // Never fails: a failing writer gives {"v":1}.
  QByteArray encoded() const;

  // The stored object's keys other than "v", with their values; and back.
  JSONValue::Object fields() const;
  static VaultContents fromFields(const JSONValue::Object& fields);
};

}  // namespace skeldrin::app
