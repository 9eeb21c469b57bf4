#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/fleet/interfaces.h"
#include "internal/redact/redact.h"
#include "internal/server/guards.h"
#include "internal/server/http.h"

namespace skeldrin::server {

// What the API reads of the daemon's configuration.
struct Settings {
  // Lets requests from other machines change the fleet; empty allows none.
  std::string adminToken;
  // Further names this machine answers to, besides its own.
  std::vector<std::string> allowedHosts;
};

struct options {
  // Names that join the Host allow-list each time it is computed.
  std::function<std::vector<std::string>()> dynamicHosts;
  // Where the allow-list learns this machine's names; none when unset.
  HostSources hostSources;
  // The steady clock that times the reuse of the status document; the system's when unset.
  std::function<base::SteadyTime()> now;
  // Cleans the status document's free texts; one without a home folder when unset.
  std::shared_ptr<const redact::Redactor> redactor;
};
using Option = std::function<void(options&)>;

Option WithDynamicHosts(std::function<std::vector<std::string>()> hosts);
// Where the allow-list learns this machine's names and addresses; without it, only the loopback
// names, the configured ones and the dynamic ones are allowed.
Option WithHostSources(HostSources sources);
// Cleans the status document's free texts with r (serve's, which knows the home folder).
Option WithRedactor(std::shared_ptr<const redact::Redactor> r);
// Replaces the steady clock, for tests.
Option WithClock(std::function<base::SteadyTime()> now);

// The daemon's HTTP API and dashboard as one handler: request log, failure recovery, security
// headers, the refusal of a repeated Host, Origin or Authorization header and the Host
// allow-list around the routes
//   GET /{$}  GET /static/  GET /healthz  GET /api/status
//   POST /api/drain  POST /api/resume  POST /api/slots/{name}/recycle
// The status document is rendered at most once per 100 ms, and anew right after a drain, resume
// or recycle made through this handler; while one request renders it, the others are answered
// with the last one.
// cfg may be absent (no admin token, no extra hosts); log defaults to standard error.
Handler New(std::optional<Settings> cfg, std::shared_ptr<fleet::StatusSource> src,
            std::optional<base::Logger> log, const std::vector<Option>& opts = {});

}  // namespace skeldrin::server
