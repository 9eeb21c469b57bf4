/*
 * Carries lines from writer to reader through a deque under one mutex, with a condition variable
 * for each direction. Push and Next wait on their own condition, then pass the still-held lock to
 * PushLocked or PopLocked, which change the deque and wake the other side. Close sets a flag that
 * ends both waits.
 */
#include "internal/fleet/line_stream.h"

#include <utility>

namespace skeldrin::fleet {

// 0 becomes 1, or Push could only wait until Close.
LineStream::LineStream(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

bool LineStream::Push(std::string line) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return closed_ || lines_.size() < capacity_; });
  return PushLocked(lock, std::move(line));
}

bool LineStream::Push(const base::Context& ctx, std::string line) {
  std::unique_lock lock(mu_);
  if (!notFull_.wait(lock, ctx.Token(), [&] { return closed_ || lines_.size() < capacity_; })) {
    return false;
  }
  return PushLocked(lock, std::move(line));
}

bool LineStream::PushLocked(std::unique_lock<std::mutex>& lock, std::string line) {
  // Close also ends the wait for room, so a woken writer may find the stream closed.
  if (closed_) return false;
  lines_.push_back(std::move(line));
  lock.unlock();
  notEmpty_.notify_one();
  return true;
}

void LineStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

std::optional<std::string> LineStream::Next() {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  return PopLocked(lock);
}

std::optional<std::string> LineStream::Next(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!notEmpty_.wait(lock, ctx.Token(), [&] { return closed_ || !lines_.empty(); })) {
    return std::nullopt;
  }
  return PopLocked(lock);
}

std::optional<std::string> LineStream::PopLocked(std::unique_lock<std::mutex>& lock) {
  // The wait is over, so empty here means closed.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  lock.unlock();
  notFull_.notify_one();
  return line;
}

bool LineStream::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t LineStream::Buffered() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace skeldrin::fleet
