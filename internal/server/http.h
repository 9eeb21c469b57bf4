#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skeldrin::server {

// Header fields by name, compared without regard to letter case; a name may have several values.
class Headers {
 public:
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  // (name, value) pairs, grouped by name in name order, each name as it was first given.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  // Kept in Fields' order: a response has a dozen fields, which a flat list finds faster than a
  // tree and builds with a fraction of the allocations.
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as the handlers see it.
struct Request {
  std::string method;
  std::string proto;       // "HTTP/1.1"
  std::string rawPath;     // the path as it was sent, escapes kept
  std::string path;        // rawPath with its escapes decoded
  std::string rawQuery;    // after "?", escapes kept
  std::string host;        // the Host header as received, "" when absent
  std::string remoteAddr;  // the peer as "host:port"
  std::string localAddr;   // the address the request came to, without the port
  Headers header;
  std::map<std::string, std::string> pathValues;  // set by the router

  std::string PathValue(std::string_view name) const;
  // The first value of a query parameter, "" when it is absent.
  std::string QueryValue(std::string_view name) const;
};

// Where a handler writes its response. Headers take effect with the first WriteHeader or Write;
// a Write before any WriteHeader sends status 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // False when the body could not be written (the client went away).
  virtual bool Write(std::string_view data) = 0;
  // The same for a body that is already built and stays unchanged: a writer may send it as it
  // is instead of copying it.
  virtual bool WriteShared(std::shared_ptr<const std::string> data) { return Write(*data); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Thrown by a handler to abort the response: the connection is dropped and nothing is logged.
struct AbortHandler {};

// A plain-text error: msg and a line feed, with status code.
void Error(ResponseWriter& w, std::string_view msg, int code);
// The plain-text "404 page not found".
void NotFound(ResponseWriter& w);
// A redirect to url (absolute, or a path), with a short HTML note for GET and HEAD.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

}  // namespace skeldrin::server
