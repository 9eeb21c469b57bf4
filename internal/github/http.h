#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/format.h"

// The client's HTTP transport over libcurl; not for use outside the package.
namespace skeldrin::github::http {

struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  base::Duration timeout{0};  // zero: none
  size_t maxBody = 0;         // the body is cut here
};

struct Response {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (any letter case); nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// Where a transfer failed: before anything was sent, before a response arrived, or while its
// body was read.
enum class Stage { Build, Send, Read };

struct Failure {
  Stage stage;
  base::Error err;
};

// One request. A redirect is returned as it is, never followed. When ctx ends, the transfer
// aborts promptly and the failure wraps ctx.Err().
std::expected<Response, Failure> Send(const base::Context& ctx, const Request& req);

}  // namespace skeldrin::github::http
