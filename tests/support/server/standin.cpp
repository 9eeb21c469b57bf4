/*
 * Serves the daemon's own request handler on a loopback port over a fleet held in memory, so tests
 * can set what it reports and see what was asked of it. The constructor builds the handler and
 * starts a server thread. Each request goes through serve, which records it and then either sends
 * a scripted reply or passes it to the handler, which reads and changes the fleet through the
 * StatusSource overrides. Test calls and server work share one State under its mutex. That mutex
 * is not recursive, so serve must let go of it before it runs the handler.
 */
#include "tests/support/server/standin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/hostport.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/fleet/interfaces.h"
#include "internal/fleet/status_json.h"
#include "internal/server/httpserver.h"
#include "internal/server/server.h"

namespace skeldrin::testsupport {
namespace {

// A peer the guards take for another computer on the network (TEST-NET-1).
constexpr std::string_view kAnotherComputer = "192.0.2.10:49152";

}  // namespace

// Lower-cases the name because serve stores the keys that way: "Content-Type" finds
// "content-type". An absent header and one with an empty value look the same to the caller.
std::string StandInDaemon::Request::Header(std::string_view name) const {
  auto it = headers.find(base::ASCIILower(name));
  return it == headers.end() ? "" : it->second;
}

// The mutex guards the fleet, the scripts, the recorded requests and the handler pointer. The
// fields started, url and port are written only in the constructor, before the server thread
// exists, so they are read without it.
struct StandInDaemon::State : fleet::StatusSource {
  mutable std::mutex mu;
  fleet::Status status;
  std::map<std::string, std::string> recycleFailures;
  std::map<std::pair<std::string, std::string>, Reply> scripts;
  std::optional<std::string> adminToken;  // set: requests come from another computer
  std::function<void(fleet::Status&)> follow;
  std::shared_ptr<const server::Handler> api;
  std::vector<Request> requests;

  std::unique_ptr<server::HTTPServer> srv;
  std::jthread serving;
  bool started = false;
  std::string url;
  int port = 0;

  // The daemon's API over this fleet, with the admin token it judges by.
  void makeAPI(std::string token) {
    std::optional<server::Settings> settings;
    if (!token.empty())
      settings = server::Settings{.adminToken = std::move(token), .allowedHosts = {}};
    // Each request renders the status anew: the clock never stands still long enough for the
    // daemon's short reuse of a rendering to hide a status the test just set.
    auto ticks = std::make_shared<std::atomic<int64_t>>(0);
    // Each reading is one second after the last: 1 s, 2 s, 3 s.
    auto clock = [ticks] { return base::SteadyTime(std::chrono::seconds(++*ticks)); };
    // The source lives as long as the server, which stops before this state goes.
    std::shared_ptr<fleet::StatusSource> self(std::shared_ptr<fleet::StatusSource>{}, this);
    api = std::make_shared<const server::Handler>(server::New(
        settings, self, base::Logger::Discard(), {server::WithClock(std::move(clock))}));
  }

  void serve(server::ResponseWriter& w, server::Request& r) {
    std::shared_ptr<const server::Handler> handler;
    std::optional<Reply> scripted;
    {
      std::lock_guard lock(mu);
      Request rec{.method = r.method, .path = r.path, .query = r.rawQuery};
      for (const auto& [name, value] : r.header.Fields())
        rec.headers.emplace(base::ASCIILower(name), value);
      requests.push_back(std::move(rec));
      // Matched on the exact method and path; the query plays no part. The reply is copied so that
      // it can be sent after the lock is gone.
      if (auto it = scripts.find({r.method, r.path}); it != scripts.end()) scripted = it->second;
      // Applies even when the token is empty, which is why adminToken is an optional and not a
      // plain string.
      if (adminToken) r.remoteAddr = std::string(kAnotherComputer);
      handler = api;
    }
    // A scripted answer bypasses the handler, so a scripted drain leaves the mode as it is.
    if (scripted) {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(scripted->status);
      (void)w.Write(scripted->body);
      return;
    }
    (*handler)(w, r);
  }

  // As the supervisor: the mode right after the request, while runners still stop.
  base::Result<fleet::Mode> Drain() override {
    std::lock_guard lock(mu);
    // Only Active moves on; a drain asked for again returns the mode already there.
    if (status.Mode == fleet::Mode::Active) status.Mode = fleet::Mode::Draining;
    return status.Mode;
  }
  base::Status Resume() override {
    std::lock_guard lock(mu);
    status.Mode = fleet::Mode::Active;
    return {};
  }
  base::Status Recycle(const std::string& name, bool force) override {
    std::lock_guard lock(mu);
    // The order of the checks decides which error wins: a busy slot without force reports busy
    // even when FailRecycle names it, while with force the cause set there comes back. Success
    // leaves the slot as it was.
    auto slot = std::ranges::find(status.Slots, name, &fleet::Slot::Name);
    if (slot == status.Slots.end()) {
      return base::Fail(base::Errorf("recycle {}: {}", base::Quote(name), fleet::ErrUnknownSlot));
    }
    if (slot->State == fleet::SlotState::Busy && !force) {
      return base::Fail(base::Errorf("recycle {} (job {}): {}", name, base::Quote(slot->CurrentJob),
                                     fleet::ErrSlotBusy));
    }
    if (auto it = recycleFailures.find(name); it != recycleFailures.end())
      return base::Fail(base::Error(it->second));
    if (slot->State == fleet::SlotState::Provisioning) {
      return base::Fail(base::Errorf("recycle {} (state {}): {}", name,
                                     fleet::ToString(slot->State), fleet::ErrSlotProvisioning));
    }
    return {};
  }
  fleet::Status Status() override {
    // The callback runs on a copy with the lock released, so it can call SetMode or the test's
    // Status without a deadlock, and what it changes shows in this answer only.
    std::function<void(fleet::Status&)> fill;
    fleet::Status out;
    {
      std::lock_guard lock(mu);
      fill = follow;
      out = status;
    }
    if (fill) fill(out);
    return out;
  }
};

StandInDaemon::StandInDaemon() : s_(std::make_shared<State>()) {
  s_->makeAPI("");
  // The state owns the server, so the server's callback holds a plain pointer; a shared one would
  // form a cycle and keep the state alive.
  State* s = s_.get();
  s->srv = std::make_unique<server::HTTPServer>(
      [s](server::ResponseWriter& w, server::Request& r) { s->serve(w, r); },
      server::HTTPServer::Options{.log = base::Logger::Discard()});
  // Port 0 lets the system choose, so the real port is read back from Addr. On failure started
  // stays false and the URL stays empty.
  if (!s->srv->Listen("127.0.0.1:0")) return;
  const auto hp = base::SplitHostPort(s->srv->Addr());
  if (!hp) return;
  s->port = std::stoi(hp->port);
  s->url = "http://127.0.0.1:" + hp->port;
  s->started = true;
  // Serve ends with ErrServerClosed once Stop shuts the server down.
  s->serving = std::jthread([s] { (void)s->srv->Serve(); });
}

StandInDaemon::~StandInDaemon() {
  Stop();
}

bool StandInDaemon::Started() const {
  return s_->started;
}

void StandInDaemon::Stop() {
  // Not joinable when the server never started or was already stopped, which makes a later call,
  // such as the destructor's, do nothing.
  if (!s_->serving.joinable()) return;
  (void)s_->srv->Shutdown(base::Context::Background());
  s_->serving.join();
}

std::string StandInDaemon::URL() const {
  return s_->url;
}

int StandInDaemon::Port() const {
  return s_->port;
}

void StandInDaemon::SetStatus(fleet::Status status) {
  std::lock_guard lock(s_->mu);
  s_->status = std::move(status);
}

void StandInDaemon::SetStatusJSON(std::string_view json) {
  auto status = fleet::ParseStatus(json, fleet::kMaxStatusBytes);
  if (!status)
    throw std::invalid_argument("a status the daemon cannot read: " + status.error().Text());
  SetStatus(std::move(*status));
}

// The fleet as stored, without what a Follow callback adds to the served status.
fleet::Status StandInDaemon::Status() const {
  std::lock_guard lock(s_->mu);
  return s_->status;
}

void StandInDaemon::SetMode(fleet::Mode mode) {
  std::lock_guard lock(s_->mu);
  s_->status.Mode = mode;
}

void StandInDaemon::Follow(std::function<void(fleet::Status&)> fill) {
  std::lock_guard lock(s_->mu);
  s_->follow = std::move(fill);
}

void StandInDaemon::JudgeAsFromAnotherComputer(std::string adminToken) {
  std::lock_guard lock(s_->mu);
  // Copied here before the move below. One lock covers both steps, so no request pairs the new
  // peer address with the old handler.
  s_->adminToken = adminToken;
  s_->makeAPI(std::move(adminToken));
}

void StandInDaemon::FailRecycle(const std::string& slot, std::string cause) {
  std::lock_guard lock(s_->mu);
  s_->recycleFailures[slot] = std::move(cause);
}

void StandInDaemon::Script(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(s_->mu);
  s_->scripts[{std::move(method), std::move(path)}] = std::move(reply);
}

std::vector<StandInDaemon::Request> StandInDaemon::Requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

// Scripted requests count too, since serve records a request before it answers.
int StandInDaemon::Count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(s_->mu);
  return static_cast<int>(std::ranges::count_if(
      s_->requests, [&](const Request& r) { return r.method == method && r.path == path; }));
}

std::vector<bool> StandInDaemon::Recycles(std::string_view slot) const {
  const std::string path = "/api/slots/" + std::string(slot) + "/recycle";
  std::vector<bool> out;
  for (const Request& r : Requests()) {
    if (r.method != "POST" || r.path != path) continue;
    const std::string& q = r.query;
    out.push_back(q.find("force=1") != std::string::npos ||
                  q.find("force=true") != std::string::npos);
  }
  return out;
}

}  // namespace skeldrin::testsupport
