#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace skeldrin::cmd::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // How many body bytes to keep for a given status; the rest of the body is not read.
  std::function<size_t(long status)> bodyLimit;
};

struct Response {
  long status = 0;
  std::string body;
  // Set when the answer arrived but reading its body failed; body holds what was read.
  base::Error bodyErr;
};

// Checks that url is an absolute http or https URL a request can be built for.
base::Status ParseURL(const std::string& url);

// Sends one request with libcurl under ctx (its deadline bounds the whole exchange, and ending it
// aborts the transfer). Redirects are not followed. Fails when no answer arrived.
base::Result<Response> Do(const base::Context& ctx, const Request& req);

}  // namespace skeldrin::cmd::http
