#pragma once

// The parts of skeldrin-dnssd that do not talk to Avahi: its command line and the lines it
// prints, which follow the system DNS-SD tool's proxy registration so that the daemon reads them
// the same way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace skeldrin::dnssd {

inline constexpr std::string_view usage =
    "usage: skeldrin-dnssd -P <Name> <Type> <Domain> <Port> <Host> <IP> [<TXT>...]";

// The result texts of a reply line.
inline constexpr std::string_view registered = "Name now registered and active";
inline constexpr std::string_view nameInUse = "Name in use, please choose another";

// A proxy registration: the service Name of Type in Domain on Port of Host, whose address record
// (Host to IP) is published with it.
struct Request {
  std::string name;
  std::string type;
  std::string domain;  // as given; see avahiDomain
  uint16_t port = 0;
  std::string host;
  std::string ip;
  bool ipv6 = false;
  std::vector<std::string> txt;
};

// Reads the arguments after the program name.
std::expected<Request, std::string> ParseArgs(const std::vector<std::string>& args);

// The domain to hand Avahi: empty (its default, .local) for "", "local" and "local.".
std::string avahiDomain(const Request& r);

// "<name>.<type>.<domain>." as replies name the service.
std::string serviceFullName(const Request& r, std::string_view name);

// The first line printed: what is about to be registered.
std::string FormatBanner(const Request& r);

// "HH:MM:SS.mmm  Got a reply for record|service <name>: <result>", at a time of day.
std::string FormatReply(std::chrono::milliseconds timeOfDay, bool record, std::string_view name,
                        std::string_view result);

}  // namespace skeldrin::dnssd
