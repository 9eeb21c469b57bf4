#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "internal/base/log.h"
#include "internal/server/http.h"

namespace skeldrin::server {

// The API's error object {"error": message} with status, not to be cached.
void writeError(ResponseWriter& w, int status, std::string_view message);

// v as compact JSON and a line feed, with status. Sets no Cache-Control of its own.
void writeJSON(ResponseWriter& w, const base::Logger& log, int status,
               const nlohmann::ordered_json& v);

// Passes everything on to the real writer and remembers the status that was sent.
class statusRecorder final : public ResponseWriter {
 public:
  explicit statusRecorder(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override;
  bool Write(std::string_view data) override;
  bool WriteShared(std::shared_ptr<const std::string> data) override;

  int status = 200;
  bool wroteHeader = false;

 private:
  ResponseWriter& w_;
};

// Logs one "http request" record per request, with the status that was really sent. The records
// are written on a thread of their own, shortly after their requests; all of them by the time the
// last copy of the handler is gone.
Handler logRequests(base::Logger log, Handler next);
// Turns an exception thrown by next into a logged failure and, when nothing was sent yet, a 500.
Handler recoverPanics(base::Logger log, Handler next);

}  // namespace skeldrin::server
