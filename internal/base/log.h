#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace skeldrin::base {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view LevelName(Level l);

struct Attr;
using Group = std::vector<Attr>;

// A log attribute's value. Durations print as "1.5s", times as RFC 3339, errors as their text.
class Value {
 public:
  using Variant = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
                               Duration, Time, Error, Group>;

  Value() = default;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Time t) : v_(t) {}
  Value(Error e) : v_(std::move(e)) {}
  Value(Group g) : v_(std::move(g)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  template <class T>
  requires std::is_arithmetic_v<T> Value(T x) {
    if constexpr (std::is_same_v<T, bool>) {
      v_ = x;
    } else if constexpr (std::is_floating_point_v<T>) {
      v_ = static_cast<double>(x);
    } else if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(x);
    } else {
      v_ = static_cast<uint64_t>(x);
    }
  }

  const Variant& Get() const { return v_; }
  template <class T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  Value value;
  // Key and value are the program's own, with no text from outside in them: the replaceAttr
  // hook passes the attribute by.
  bool own = false;
};

// Structured JSON-lines logger: {"time":..,"level":..,"msg":.., then the attributes in order}.
// Copies share the output and its lock.
class Logger {
 public:
  // Handed whole lines: one record, or several from Write.
  using Sink = std::function<void(std::string_view lines)>;
  // Called for every leaf attribute (the built-in time, level and msg too) with the names of the
  // groups around it; returns the attribute to write.
  using ReplaceAttr = std::function<Attr(std::span<const std::string> groups, Attr a)>;

  struct Options {
    Level level = Level::Info;
    ReplaceAttr replaceAttr;
  };

  // Writes to standard error at level info.
  Logger();
  Logger(int fd, Options opts);
  Logger(Sink sink, Options opts);
  // A logger that writes nothing.
  static Logger Discard();

  bool Enabled(Level l) const;
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level l, std::string_view msg, std::span<const Attr> attrs) const;
  // A record of something that happened at t, written now.
  void LogAt(Time t, Level l, std::string_view msg, std::span<const Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }

  // A logger that writes attrs after the message of every record, before the record's own.
  Logger With(std::initializer_list<Attr> attrs) const;

  // Formats one record as its line (with the trailing newline), as Log would write it.
  std::string Format(Time t, Level l, std::string_view msg, std::span<const Attr> attrs) const;
  // The same for a message of the program's own words: the hook passes the time, the level and
  // the message by, as it passes every attribute marked own.
  std::string FormatOwn(Time t, Level l, std::string_view msg, std::span<const Attr> attrs) const;
  // Writes lines made by Format in one piece: a writer with many records saves a write each.
  void Write(std::string_view lines) const;

 private:
  std::string format(Time t, Level l, std::string_view msg, std::span<const Attr> attrs,
                     bool ownWords) const;

  struct Shared;
  std::shared_ptr<Shared> out_;
  Options opts_;
  std::vector<Attr> with_;
};

// A log that rotates at a size: fd appends to the file at path, and once a line would take the
// file past maxBytes the file becomes "<path>.1" (replacing the one before) and fd is pointed at a
// new file of that name before the line is written. Lines go out whole and in order, each into
// exactly one of the two files; whatever else the process writes to fd follows the switch.
Logger::Sink RotatingFileSink(std::filesystem::path path, int fd, uint64_t maxBytes);
// Moves the file at path to "<path>.1" when it holds maxBytes or more, so that a log an earlier
// run filled begins anew. A file that cannot be moved stays where it is.
void RotateIfFull(const std::filesystem::path& path, uint64_t maxBytes);

// The logger for failures that no caller can be told of, such as an exception that ended a
// background task: standard error at level info until the program sets its own. Returns the one
// it replaces.
Logger SetBackgroundLogger(Logger log);
Logger BackgroundLogger();

}  // namespace skeldrin::base
