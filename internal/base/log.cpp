/*
 * Turns log records into one-line JSON objects and hands them to a sink. A record passes the level
 * check, is built from the built-in fields, the logger's attributes and the call's, and leaves
 * through Write. Copies of a Logger, such as With makes, share one sink and its lock, while the
 * attributes are each copy's own. The rest limits log files by size, keeping one previous file,
 * and holds a process-wide background logger behind a mutex.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>

namespace skeldrin::base {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "INFO";
}

struct Logger::Shared {
  // Writers to a descriptor share it for lines the kernel writes whole (files, terminals, and
  // pipes up to PIPE_BUF); a longer line, or any line to another sink, goes out alone.
  std::shared_mutex mu;
  // Empty for a logger that discards; Enabled and Write test for that before calling it.
  Sink sink;
  // Set only by the descriptor constructor. Other sinks keep false and are called by one thread at
  // a time.
  bool wholeWrites = false;
};

namespace {

void AppendJSONString(std::string& out, std::string_view s) {
  // Most texts (keys, paths, addresses) are plain ASCII with nothing to escape; they are quoted
  // as they are, which is what the full encoder would write for them, without its copies.
  const bool plain = std::all_of(
      s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Bytes that are not valid UTF-8 are replaced here; the encoder's default would be to throw.
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendValue(std::string& out, const Value& v, std::vector<std::string>& groups,
                 const Logger::ReplaceAttr& hook);

// Writes the attributes as members, without the braces, so several lists can go into one object:
// first carries the comma state from call to call. groups is the path of enclosing group names
// that the hook is given.
void AppendAttrs(std::string& out, std::span<const Attr> attrs, std::vector<std::string>& groups,
                 const Logger::ReplaceAttr& hook, bool& first) {
  for (const Attr& raw : attrs) {
    if (const Group* g = raw.value.If<Group>()) {
      if (g->empty()) continue;
      if (raw.key.empty()) {  // an unnamed group's attributes stand inline
        AppendAttrs(out, *g, groups, hook, first);
        continue;
      }
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, raw.key);
      out += ":{";
      groups.push_back(raw.key);
      // The key and brace are already written, so a group whose attributes the hook drops one and
      // all still appears as {}; only a group empty from the start is left out.
      bool innerFirst = true;
      AppendAttrs(out, *g, groups, hook, innerFirst);
      groups.pop_back();
      out += '}';
      continue;
    }
    // The hook sees single attributes, not groups, and those marked own pass by it.
    Attr a = hook && !raw.own ? hook(groups, raw) : raw;
    // An empty key with a null value is how the hook drops an attribute; an empty key with another
    // value is still written.
    if (a.key.empty() && std::holds_alternative<std::monostate>(a.value.Get())) continue;
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, a.key);
    out += ':';
    AppendValue(out, a.value, groups, hook);
  }
}

void AppendValue(std::string& out, const Value& v, std::vector<std::string>& groups,
                 const Logger::ReplaceAttr& hook) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // Gives the shortest digits that read back as the same number, and null for NaN or
          // infinity, which JSON cannot express.
          out += nlohmann::json(x).dump();
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          AppendJSONString(out, FormatDuration(x));
        } else if constexpr (std::is_same_v<T, Time>) {
          AppendJSONString(out, FormatRFC3339NanoLocal(x));
        } else if constexpr (std::is_same_v<T, Error>) {
          AppendJSONString(out, x ? x.Text() : "<nil>");
        } else if constexpr (std::is_same_v<T, Group>) {
          // Reached when the hook returns a group as a value. Its attributes go through the hook
          // too, but the new key is not added to groups.
          out += '{';
          bool first = true;
          AppendAttrs(out, x, groups, hook, first);
          out += '}';
        }
      },
      v.Get());
}

// Captures only the number: the descriptor is not owned and must stay open as long as the sink is
// used.
Logger::Sink FdSink(int fd) {
  return [fd](std::string_view line) {
    // One write per record, so lines from several writers never interleave.
    while (!line.empty()) {
      // After a short write the loop goes on with the rest. An error other than EINTR drops what
      // is left of the line, with no report to the caller.
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

}  // namespace

Logger::Logger() : Logger(2, Options{}) {}

Logger::Logger(int fd, Options opts) : Logger(FdSink(fd), std::move(opts)) {
  out_->wholeWrites = true;
}

Logger::Logger(Sink sink, Options opts) : out_(std::make_shared<Shared>()), opts_(std::move(opts)) {
  out_->sink = std::move(sink);
}

Logger Logger::Discard() {
  return Logger(Sink(), Options{});
}

bool Logger::Enabled(Level l) const {
  return out_->sink && static_cast<int>(l) >= static_cast<int>(opts_.level);
}

std::string Logger::Format(Time t, Level l, std::string_view msg,
                           std::span<const Attr> attrs) const {
  return format(t, l, msg, attrs, false);
}

std::string Logger::FormatOwn(Time t, Level l, std::string_view msg,
                              std::span<const Attr> attrs) const {
  return format(t, l, msg, attrs, true);
}

std::string Logger::format(Time t, Level l, std::string_view msg, std::span<const Attr> attrs,
                           bool ownWords) const {
  std::string out = "{";
  std::vector<std::string> groups;
  // ownWords marks just these three as own, which keeps the hook from them; the caller's
  // attributes carry their own marks.
  Attr builtins[] = {{"time", t, ownWords},
                     {"level", std::string(LevelName(l)), ownWords},
                     {"msg", std::string(msg), ownWords}};
  bool first = true;
  AppendAttrs(out, builtins, groups, opts_.replaceAttr, first);
  AppendAttrs(out, with_, groups, opts_.replaceAttr, first);
  AppendAttrs(out, attrs, groups, opts_.replaceAttr, first);
  out += "}\n";
  return out;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(l, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::Log(Level l, std::string_view msg, std::span<const Attr> attrs) const {
  // Checked before the clock is read and the text is built. LogAt checks again because it can be
  // called directly.
  if (!Enabled(l)) return;
  LogAt(Time::Now(), l, msg, attrs);
}

void Logger::LogAt(Time t, Level l, std::string_view msg, std::span<const Attr> attrs) const {
  if (!Enabled(l)) return;
  Write(Format(t, l, msg, attrs));
}

// Takes finished lines and does not look at the level.
void Logger::Write(std::string_view lines) const {
  if (!out_->sink || lines.empty()) return;
  // The limit is inclusive: a line of exactly PIPE_BUF bytes still goes out under the shared lock.
  if (out_->wholeWrites && lines.size() <= PIPE_BUF) {
    std::shared_lock lk(out_->mu);
    out_->sink(lines);
    return;
  }
  std::unique_lock lk(out_->mu);
  out_->sink(lines);
}

// Adds to a copy, so this logger is unchanged. Keys are not merged: one that is given twice is
// written twice.
Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger l = *this;
  l.with_.insert(l.with_.end(), attrs.begin(), attrs.end());
  return l;
}

namespace {

std::filesystem::path previousLog(const std::filesystem::path& path) {
  return path.string() + ".1";
}

// Begins a new file at path for fd; the current one becomes the previous file. When no new file
// can be made, fd stays on the current one (under its old name), so no line is lost.
void rotate(const std::filesystem::path& path, int fd) {
  const std::filesystem::path prev = previousLog(path);
  // Replaces an older previous file, so at most one is kept. fd still points to the renamed file,
  // and lines go there until the swap below.
  if (::rename(path.c_str(), prev.c_str()) != 0) return;
  // dup3 puts the new file under the same number, so sinks that captured fd need no change. For
  // descriptors 0 to 2 it leaves close-on-exec off, so programs started later inherit them.
  int next = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (next < 0) {
    ::rename(prev.c_str(), path.c_str());
    return;
  }
  // A write to fd that runs meanwhile lands whole in one file or the other.
  if (::dup3(next, fd, fd <= 2 ? 0 : O_CLOEXEC) < 0) ::rename(prev.c_str(), path.c_str());
  ::close(next);
}

}  // namespace

Logger::Sink RotatingFileSink(std::filesystem::path path, int fd, uint64_t maxBytes) {
  struct State {
    std::mutex mu;
    std::filesystem::path path;
    int fd;
    uint64_t maxBytes;
  };
  // Shared, so that copies of the returned sink use one mutex and check, rotate and write as one
  // step.
  auto st = std::make_shared<State>();
  st->path = std::move(path);
  st->fd = fd;
  st->maxBytes = maxBytes;
  Logger::Sink write = FdSink(fd);
  return [st, write = std::move(write)](std::string_view line) {
    std::lock_guard lock(st->mu);
    struct stat info {};
    // With maxBytes 100 and 90 bytes in the file, a 10-byte line still fits, while one of 11
    // rotates first. An empty file is not rotated, so a line longer than the limit goes whole into
    // a fresh one.
    if (::fstat(st->fd, &info) == 0 && info.st_size > 0 &&
        static_cast<uint64_t>(info.st_size) + line.size() > st->maxBytes) {
      rotate(st->path, st->fd);
    }
    write(line);
  };
}

void RotateIfFull(const std::filesystem::path& path, uint64_t maxBytes) {
  struct stat info {};
  // A missing file or one that is not regular, such as a terminal or /dev/null, is left alone.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  // A file of exactly maxBytes counts as full. It is only renamed; whoever opens the path next has
  // to create the new one.
  if (static_cast<uint64_t>(info.st_size) < maxBytes) return;
  ::rename(path.c_str(), previousLog(path).c_str());
}

namespace {
std::mutex backgroundMu;
// Never destroyed: threads that outlive main's objects may still report.
Logger* background = new Logger();
}  // namespace

Logger SetBackgroundLogger(Logger log) {
  std::lock_guard lock(backgroundMu);
  // Hands back the former logger, so a caller can restore it later.
  return std::exchange(*background, std::move(log));
}

Logger BackgroundLogger() {
  std::lock_guard lock(backgroundMu);
  // Returns a copy made under the lock, so logging happens outside it; a copy already taken does
  // not follow a later SetBackgroundLogger.
  return *background;
}

}  // namespace skeldrin::base
