/*
 * Runs a real cpp-httplib server on a background thread and turns each request into a scripted
 * reply. One shared routine records the request, asks the current handler for a reply and then
 * chooses how the body is sent: whole, flooded, cut short or trickled. The handler, the record and
 * the stop flag sit in one State guarded by its mutex. Stop raises that flag first, so that held
 * and slow answers end and the server thread can be joined.
 */
#include "tests/support/http/server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace skeldrin::testsupport::http {
namespace {

// How long a held or trickling answer lasts at most, so that a client that never gives up fails
// its test instead of hanging it.
constexpr std::chrono::seconds kHoldLimit{120};

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

bool Request::Has(std::string_view name) const {
  return headers.contains(lower(name));
}

struct Server::State {
  httplib::Server server;
  std::thread thread;
  std::string host;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes tricklers when the server stops
  bool stopping = false;
  Handler handler;
  std::vector<Request> seen;

  // Waits for d; false when the server stops first.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate catches a stop raised before the wait began and ignores spurious wakeups.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
};

Server::Server() : s_(std::make_shared<State>()) {
  // The routes are stored inside State's own server, so they capture a raw pointer; a shared_ptr
  // here would make State own itself and never be freed.
  State* s = s_.get();
  // A handler per method rather than one before routing: the body is read only after that.
  auto handle = [s](const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.target, req.path, {}, req.body, req.remote_addr};
    for (const auto& [name, value] : req.headers) {
      // cpp-httplib files the connection's addresses among the headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace(lower(name), value);
    }
    Handler h;
    {
      // Recorded before the handler runs, so a held request already shows in Requests(). The
      // handler is copied out and called unlocked, so it may itself call Handle or Requests.
      std::lock_guard lock(s->mu);
      s->seen.push_back(r);
      h = s->handler;
    }
    Reply reply = h ? h(r) : Reply{.status = 404, .body = "{}"};
    if (reply.hang) {
      std::unique_lock lock(s->mu);
      s->cv.wait_for(lock, kHoldLimit, [s] { return s->stopping; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers)
      res.set_header(name, value);
    res.set_header("Connection", "close");
    // Flood wins over a declared length, which wins over trickle. An empty body skips flood and
    // trickle: there would be nothing to repeat, and the trickle's modulo would divide by zero.
    if (reply.flood && !reply.body.empty()) {
      res.set_chunked_content_provider(
          reply.contentType,
          [s, body = reply.body, until = std::chrono::steady_clock::now() + kHoldLimit](
              size_t, httplib::DataSink& sink) {
            if (std::chrono::steady_clock::now() > until) return false;
            {
              std::lock_guard lock(s->mu);
              if (s->stopping) return false;
            }
            return sink.write(body.data(), body.size());
          });
    } else if (reply.declaredLength) {
      res.set_content_provider(*reply.declaredLength, reply.contentType,
                               [body = reply.body](size_t offset, size_t, httplib::DataSink& sink) {
                                 // With 100 declared and a 5-byte body, the first call sends 5
                                 // bytes; the next comes with offset 5 and returns false, which
                                 // cuts the connection.
                                 return offset == 0 && sink.write(body.data(), body.size());
                               });
    } else if (reply.trickle.count() > 0 && !reply.body.empty()) {
      res.set_chunked_content_provider(
          reply.contentType, [s, body = reply.body, every = reply.trickle,
                              until = std::chrono::steady_clock::now() + kHoldLimit](
                                 size_t offset, httplib::DataSink& sink) {
            if (std::chrono::steady_clock::now() > until || !s->pause(every)) return false;
            // The offset counts bytes already sent, so for "abc" offset 4 sends "b".
            return sink.write(&body[offset % body.size()], 1);
          });
    } else {
      res.set_content(reply.body, reply.contentType);
    }
  };
  s->server.Get(".*", handle);
  s->server.Post(".*", handle);
  s->server.Put(".*", handle);
  s->server.Patch(".*", handle);
  s->server.Delete(".*", handle);
  s->server.Options(".*", handle);
  // An answer is written as soon as it is ready, not when the client acknowledges the last one.
  s->server.set_tcp_nodelay(true);
}

Server::~Server() {
  Stop();
}

bool Server::Start(const std::string& host) {
  if (s_->thread.joinable()) return true;
  s_->port = s_->server.bind_to_any_port(host);
  if (s_->port <= 0) return false;
  s_->host = host;
  s_->thread = std::thread([s = s_] { s->server.listen_after_bind(); });
  // stop() does nothing until the accept loop runs.
  while (!s_->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void Server::Stop() {
  {
    // Changing the flag under the mutex keeps a waiter that has just checked it from missing the
    // notify.
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->cv.notify_all();
  if (!s_->thread.joinable()) return;
  s_->server.stop();
  s_->thread.join();
}

std::string Server::URL() const {
  if (s_->port <= 0) return "";
  const bool v6 = s_->host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + s_->host + "]" : s_->host) + ":" + std::to_string(s_->port);
}

int Server::Port() const {
  return s_->port;
}

void Server::Handle(Handler handler) {
  std::lock_guard lock(s_->mu);
  s_->handler = std::move(handler);
}

void Server::Answer(Reply reply) {
  Handle([reply](const Request&) { return reply; });
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(s_->mu);
  return s_->seen;
}

}  // namespace skeldrin::testsupport::http
