#pragma once

// Where the dashboard can be opened from the local network: the LAN addresses that the status
// document carries, the DNS-SD advertiser that serve runs, and the names the Host allow-list
// accepts because of it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/bonjour/bonjour.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"
#include "internal/fleet/interfaces.h"
#include "internal/server/guards.h"

namespace skeldrin::cmd {

// Whether a listen host is a wildcard (every address of its family).
bool isUnspecified(std::string_view host);

// The dashboard URL for a listen address: "http://host:port"; an empty or unspecified host
// becomes this machine's name with ".local" added when it has no dot; a host that does not split
// from a port is used unchanged ("http://8825").
std::string lanURL(std::string_view listen);

// The dashboard's addresses as setup and install-service print them: lanURL, and beside a
// machine name the address that opens on this machine, where no mDNS resolver may answer for
// ".local" ("http://vm.local:8825 on the local network, http://127.0.0.1:8825 on this computer").
std::string dashboardURLs(std::string_view listen);
// lan, and beside it here unless it is the same: "<lan> on the local network, <here> on this
// computer" ("from this computer" when here is not a loopback address).
std::string dashboardURLs(std::string_view lan, std::string_view here);

// What the LAN information asks of the machine; the defaults are the system's.
struct lanSystem {
  std::function<base::Result<std::string>()> localHostName = bonjour::LocalHostName;
  std::function<base::Result<std::string>()> primaryIP = bonjour::PrimaryIPv4;
  // The registration tool's path, and how it is run.
  std::function<std::string()> toolPath = bonjour::ToolPath;
  std::function<bonjour::Runner(std::string path)> runner = bonjour::ExecRunner;
  std::function<base::SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

// The Host allow-list's view of this machine: gethostname(); the Avahi host name, else the host
// name up to its first dot; the addresses of every interface.
server::HostSources systemHostSources();

// The LAN information of one serve run.
class lanInfo {
 public:
  lanInfo() = default;
  lanInfo(const lanInfo&) = delete;
  lanInfo& operator=(const lanInfo&) = delete;

  // Sets the status document's dashboardURL, lanURLs and lanError.
  void fill(fleet::Status& st);
  // The dashboard address for host on the listen port.
  std::string url(std::string_view host) const;
  // The advertiser's candidate host names; none without an advertiser.
  std::vector<std::string> allowedHosts() const;

  std::string listen;
  std::string host;
  std::string port;
  bool loopback = false;
  bool localOnly = false;  // lanDashboard false: the user asked for this computer only
  std::unique_ptr<bonjour::Advertiser> adv;  // none when advertising is off
  std::string dnssd;
  std::function<base::Result<std::string>()> localHostName;
  std::function<base::Result<std::string>()> primaryIP;
  base::Duration ttl = std::chrono::seconds(30);
  std::function<base::SteadyTime()> now;

 private:
  // Looks the host name and address up again once the kept ones are ttl old, unless another
  // caller is doing so already.
  void refresh();

  std::mutex mu;  // guards the five below
  bool refreshing = false;
  std::optional<base::SteadyTime> at;
  std::string bonjourLH;
  std::string ip;
  std::vector<std::string> lookupErr;
};

// Receives the LAN information's events (kinds network, warning and error).
using lanEventFunc = std::function<void(fleet::EventKind kind, const std::string& message)>;

base::Result<std::unique_ptr<lanInfo>> newLANInfo(const config::Config& cfg, lanEventFunc onEvent,
                                                  const base::Logger& log,
                                                  const lanSystem& sys = {});

// The status source that the HTTP API serves: the supervisor's, with the LAN fields filled in.
class lanStatus : public fleet::StatusSource {
 public:
  lanStatus(std::shared_ptr<fleet::StatusSource> src, std::shared_ptr<lanInfo> lan)
      : src_(std::move(src)), lan_(std::move(lan)) {}

  base::Result<fleet::Mode> Drain() override { return src_->Drain(); }
  base::Status Recycle(const std::string& slot, bool force) override {
    return src_->Recycle(slot, force);
  }
  base::Status Resume() override { return src_->Resume(); }
  base::Result<fleet::Mode> Hold(int64_t holder) override { return src_->Hold(holder); }
  base::Result<fleet::Mode> Release(int64_t holder) override { return src_->Release(holder); }
  fleet::Status Status() override {
    fleet::Status st = src_->Status();
    lan_->fill(st);
    return st;
  }

 private:
  std::shared_ptr<fleet::StatusSource> src_;
  std::shared_ptr<lanInfo> lan_;
};

}  // namespace skeldrin::cmd
