#pragma once

// A stand-in for the daemon in the app's tests: the daemon's own HTTP API (server::New: its
// routes, guards, error texts and the status rendered by fleet's writer) served on loopback over
// a fleet the test sets, in place of a supervisor. Drain, resume and recycle change that fleet as
// the supervisor would; every request is recorded. Every member is thread-safe.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/fleet/fleet.h"

namespace skeldrin::testsupport {

class StandInDaemon {
 public:
  // One request as received.
  struct Request {
    std::string method{};
    std::string path{};                                 // percent-decoded, without the query
    std::string query{};                                // after "?", as sent
    std::multimap<std::string, std::string> headers{};  // names lower-cased
    // The first value of a header (any letter case); empty when absent.
    std::string Header(std::string_view name) const;
  };

  // An answer the test scripts on purpose, in place of the daemon's.
  struct Reply {
    int status = 200;
    std::string body{};
  };

  // Starts on 127.0.0.1 on an ephemeral port; Started() says whether it listens.
  StandInDaemon();
  ~StandInDaemon();  // stops it
  StandInDaemon(const StandInDaemon&) = delete;
  StandInDaemon& operator=(const StandInDaemon&) = delete;

  bool Started() const;
  // Stops answering: the port is closed from now on. URL and Port stay as they were.
  void Stop();
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const;

  // The fleet the status shows from now on; its mode too.
  void SetStatus(fleet::Status status);
  // A status document read by the daemon's own reader (keys it does not know are dropped),
  // served as the daemon writes it.
  void SetStatusJSON(std::string_view json);
  fleet::Status Status() const;
  void SetMode(fleet::Mode mode);
  // Runs on every status read, on the server's thread, over the status about to be served: for
  // a fact that lives outside the test (a file a fake tool rewrites).
  void Follow(std::function<void(fleet::Status&)> fill);

  // The daemon's admin token: from now on requests are judged as coming from another computer,
  // which needs it; an empty token allows none of them to change the fleet.
  void JudgeAsFromAnotherComputer(std::string adminToken);
  // A recycle of slot fails with this cause (the daemon answers 500 with it).
  void FailRecycle(const std::string& slot, std::string cause);
  // Every request of method and path is answered with reply from now on, not as the daemon
  // would: for a client's test of an answer no daemon gives.
  void Script(std::string method, std::string path, Reply reply);

  // The requests received, oldest first.
  std::vector<Request> Requests() const;
  int Count(std::string_view method, std::string_view path) const;
  // The recycles asked of slot, forced or not, in order.
  std::vector<bool> Recycles(std::string_view slot) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace skeldrin::testsupport
