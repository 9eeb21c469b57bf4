#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"

namespace skeldrin::fleet {

// A bounded, thread-safe queue of output lines with one writer that closes it when the output
// ends. Lines queued before Close are still delivered; after them Next reports the end.
class LineStream {
 public:
  static constexpr size_t kDefaultCapacity = 256;

  explicit LineStream(size_t capacity = kDefaultCapacity);
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  // Appends a line, waiting while the stream is full. False when the stream is closed (the line
  // is dropped).
  bool Push(std::string line);
  // The same; also false when ctx ends before there is room.
  bool Push(const base::Context& ctx, std::string line);
  // Marks the end of the output. Safe to call more than once.
  void Close();

  // The next line, waiting for one; nullopt once the stream is closed and empty.
  std::optional<std::string> Next();
  // The same; also nullopt when ctx ends first (ctx.Done() tells the two apart).
  std::optional<std::string> Next(const base::Context& ctx);

  // True once Close was called, even while lines remain to be read.
  bool Closed() const;
  // Lines pushed and not yet taken.
  size_t Buffered() const;

 private:
  bool PushLocked(std::unique_lock<std::mutex>& lock, std::string line);
  std::optional<std::string> PopLocked(std::unique_lock<std::mutex>& lock);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

}  // namespace skeldrin::fleet
