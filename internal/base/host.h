#pragma once

// What this machine says about itself: its host name, its network interfaces and where the
// running program lives.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace skeldrin::base::host {

// The kernel's host name (gethostname), as set; may be empty. A failure carries the system's
// reason alone; callers say what failed.
Result<std::string> Name();

// One network interface with every address it carries.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::array<uint8_t, 4>> ipv4;
  std::vector<std::array<uint8_t, 16>> ipv6;

  // Every address in text form ("192.168.1.20", "fe80::1"), IPv4 first, without prefix length
  // or zone.
  std::vector<std::string> Addresses() const;
};

// Every interface (getifaddrs) in the order it first appears, which follows its index. A failure
// carries the system's reason alone.
Result<std::vector<Interface>> Interfaces();

// The running program's path as the kernel has it (/proc/self/exe); a program that was removed
// or replaced reads as "<path> (deleted)". The error is a "readlink /proc/self/exe: ..." one.
Result<std::string> Executable();

// Hands the heap's free pages back to the system. glibc keeps what a burst of work freed in each
// thread's arena until it is told; the daemon tells it once a burst is over.
void ReleaseFreeHeap();

// Hands back the pages of the calling thread's stack below the frames it uses now, which its
// deepest calls left behind; for a thread that is about to wait long. Not on the main thread.
void ReleaseUnusedStack();

}  // namespace skeldrin::base::host
