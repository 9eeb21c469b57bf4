#include "internal/server/respond.h"

#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>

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

Handler logRequests(base::Logger log, Handler next) {
  return [log = std::move(log), next = std::move(next)](ResponseWriter& w, Request& r) {
    auto start = std::chrono::steady_clock::now();
    statusRecorder rec(w);
    next(rec, r);
    log.Info("http request", {{"method", r.method},
                              {"path", r.path},
                              {"status", rec.status},
                              {"duration", std::chrono::steady_clock::now() - start},
                              {"remote", r.remoteAddr}});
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
