#include "internal/server/respond.h"

#include <execinfo.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skeldrin::server {
namespace {

// The frames of the recovering thread; unwinding has already left the throwing frames.
std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace

void writeError(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  nlohmann::ordered_json body = {{"error", std::string(message)}};
  w.Write(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

void writeJSON(ResponseWriter& w, const base::Logger& log, int status,
               const nlohmann::ordered_json& v) {
  std::string body;
  try {
    body = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    log.Error("encode JSON response", {{"err", base::Error(e.what())}});
    writeError(w, 500, std::string("encode response: ") + e.what());
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  if (!w.Write(body + "\n")) {
    log.Debug("write JSON response", {{"err", base::Error("client went away")}});
  }
}

void statusRecorder::WriteHeader(int code) {
  if (!wroteHeader) {
    status = code;
    wroteHeader = true;
  }
  w_.WriteHeader(code);
}

bool statusRecorder::Write(std::string_view data) {
  if (!wroteHeader) WriteHeader(200);
  return w_.Write(data);
}

bool statusRecorder::WriteShared(std::shared_ptr<const std::string> data) {
  if (!wroteHeader) WriteHeader(200);
  return w_.WriteShared(std::move(data));
}

namespace {

// Writes the "http request" records on a thread of its own: a request's thread only notes the
// fields, and the formatting and writing happen behind it, in the order the requests ended.
class accessLog {
  // A batch this large means requests come faster than they are written.
  static constexpr size_t busyBatch = 8;
  static constexpr std::chrono::milliseconds gatherFor{2};

 public:
  struct entry {
    base::Time at;
    std::string method, path, remote;
    int status = 0;
    base::Duration took{};
  };

  explicit accessLog(base::Logger log)
      : log_(std::move(log)), writer_([this](std::stop_token stop) { run(stop); }) {}

  bool Enabled() const { return log_.Enabled(base::Level::Info); }

  void Add(entry e) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      // A writer that is busy takes this with its next batch: waking it costs a system call.
      wake = asleep_;
      asleep_ = false;
      queue_.push_back(std::move(e));
    }
    if (wake) cv_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    std::vector<entry> batch;  // swapped with the queue, so both keep their capacity
    std::string lines;         // the batch's records, written at once
    std::unique_lock lock(mu_);
    while (true) {
      // At stop, what is queued is still written.
      cv_.wait(lock, stop, [&] {
        asleep_ = queue_.empty();
        return !asleep_;
      });
      if (queue_.empty()) return;
      batch.swap(queue_);
      lock.unlock();
      for (entry& e : batch) {
        // Only the method and the path come from the client; the rest is the daemon's own.
        const base::Attr attrs[] = {{"method", std::move(e.method)},
                                    {"path", std::move(e.path)},
                                    {"status", e.status, true},
                                    {"duration", e.took, true},
                                    {"remote", std::move(e.remote), true}};
        lines += log_.FormatOwn(e.at, base::Level::Info, "http request", attrs);
      }
      log_.Write(lines);
      lines.clear();
      // Under load the next records come before the writer would fall asleep: a moment's pause
      // lets them gather, so that the request threads do not wake it for every few of them.
      bool busy = batch.size() >= busyBatch;
      batch.clear();
      if (busy && !stop.stop_requested()) std::this_thread::sleep_for(gatherFor);
      lock.lock();
    }
  }

  base::Logger log_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<entry> queue_;
  bool asleep_ = false;  // the writer waits for the queue to fill
  std::jthread writer_;  // last: joined before the rest goes
};

}  // namespace

Handler logRequests(base::Logger log, Handler next) {
  auto out = std::make_shared<accessLog>(std::move(log));
  return [out = std::move(out), next = std::move(next)](ResponseWriter& w, Request& r) {
    auto start = std::chrono::steady_clock::now();
    statusRecorder rec(w);
    next(rec, r);
    if (!out->Enabled()) return;
    out->Add(
        {base::Time::Now(), r.method, r.path, r.remoteAddr, rec.status,
         std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start)});
  };
}

Handler recoverPanics(base::Logger log, Handler next) {
  return [log = std::move(log), next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string what;
    try {
      next(w, r);
      return;
    } catch (const AbortHandler&) {
      throw;  // the server drops the connection
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    log.Error("panic in HTTP handler",
              {{"method", r.method}, {"path", r.path}, {"panic", what}, {"stack", StackText()}});
    if (auto* rec = dynamic_cast<statusRecorder*>(&w); rec && rec->wroteHeader) return;
    writeError(w, 500, "internal server error");
  };
}

}  // namespace skeldrin::server
