/*
 * Asks the system for the host name, the network interfaces and the program's own path, and gives
 * unused heap and stack memory back to it. The queries return the system's reason as an error when
 * their call fails. The release functions are best effort and report nothing, so callers cannot
 * tell whether memory was returned.
 */
#include "internal/base/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/base/file.h"

namespace skeldrin::base::host {

Result<std::string> Name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte short of the buffer, so that a truncated name still ends in a NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(Error(ErrnoText(errno)));
  return std::string(buf);
}

std::vector<std::string> Interface::Addresses() const {
  std::vector<std::string> out;
  // Sized for the longer IPv6 text, so both loops can share it.
  char buf[INET6_ADDRSTRLEN] = {};
  for (const auto& a : ipv4) {
    if (::inet_ntop(AF_INET, a.data(), buf, sizeof buf)) out.emplace_back(buf);
  }
  for (const auto& a : ipv6) {
    if (::inet_ntop(AF_INET6, a.data(), buf, sizeof buf)) out.emplace_back(buf);
  }
  return out;
}

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error(ErrnoText(errno)));
  std::vector<Interface> out;
  // The list has an entry per address, so an interface can occur several times; entries are merged
  // by name.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Interface* iface = nullptr;
    for (auto& i : out) {
      if (i.name == a->ifa_name) iface = &i;
    }
    if (iface == nullptr) {
      // Growing out may move its elements, so this pointer is looked up afresh for each entry.
      iface = &out.emplace_back();
      iface->name = a->ifa_name;
    }
    // Each address comes with the interface's flags; the packet entry carries them too.
    iface->up = iface->up || (a->ifa_flags & IFF_UP) != 0;
    iface->loopback = iface->loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    // An interface without an address is still listed, as it was added above.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<uint8_t, 4> ip{};
      // The bytes stay in network order, which is what inet_ntop expects in Addresses.
      std::memcpy(ip.data(), &sin->sin_addr, ip.size());
      iface->ipv4.push_back(ip);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> ip{};
      std::memcpy(ip.data(), &sin6->sin6_addr, ip.size());
      iface->ipv6.push_back(ip);
    }
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::string> Executable() {
  constexpr const char* self = "/proc/self/exe";
  std::error_code ec;
  // Reads the link's text without resolving it, and the error code overload reports failure
  // without throwing.
  std::filesystem::path exe = std::filesystem::read_symlink(self, ec);
  if (ec) return Fail(PathError("readlink", self, ec.value()));
  return exe.string();
}

void ReleaseFreeHeap() {
  ::malloc_trim(0);
}

void ReleaseUnusedStack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  const int got = ::pthread_attr_getstack(&attr, &base, &size);
  ::pthread_attr_destroy(&attr);
  if (got != 0) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The frames this call makes below its own stay clear of what is handed back.
  constexpr uintptr_t margin = 8 * 1024;
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t low = reinterpret_cast<uintptr_t>(base);
  // Leaves the stack alone unless a full page lies below the margin, which also keeps end from
  // falling under low.
  if (here < low + margin + page) return;
  // Rounds down so that the page holding the margin's lower edge is kept. With 4096-byte pages and
  // here 100000 bytes above low, 91808 remain after the margin and 90112, or 22 pages, are
  // released. Such pages read as zeros when next touched, so the thread can go deep again.
  const uintptr_t end = (here - margin) & ~(page - 1);
  ::madvise(base, end - low, MADV_DONTNEED);
}

}  // namespace skeldrin::base::host
