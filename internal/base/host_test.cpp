#include "internal/base/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace skeldrin::base::host {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Name, IsTheKernelsHostName) {
  auto name = Name();
  ASSERT_TRUE(name) << name.error();
  auto kernel = ReadFile("/proc/sys/kernel/hostname", FileBytes(64 << 20));
  ASSERT_TRUE(kernel) << kernel.error();
  EXPECT_EQ(*name, TrimASCIISpace(*kernel));
}

TEST(Interfaces, HoldTheLoopbackWithItsAddress) {
  auto ifaces = Interfaces();
  ASSERT_TRUE(ifaces) << ifaces.error();
  const Interface* lo = nullptr;
  for (const Interface& i : *ifaces) {
    EXPECT_FALSE(i.name.empty());
    if (i.name == "lo") {
      EXPECT_EQ(lo, nullptr) << "lo listed twice";
      lo = &i;
    }
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
  EXPECT_THAT(lo->ipv4, Contains(std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_THAT(lo->Addresses(), Contains("127.0.0.1"));
  for (const Interface& i : *ifaces) {
    EXPECT_THAT(i.Addresses(), Each(Not(HasSubstr("/"))));
    EXPECT_THAT(i.Addresses(), Each(Not(HasSubstr("%"))));
  }
}

TEST(Interface, AddressesInTextFormV4First) {
  Interface i;
  i.ipv6.push_back({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  i.ipv4.push_back({192, 168, 1, 20});
  i.ipv6.push_back({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(i.Addresses(), (std::vector<std::string>{"192.168.1.20", "fe80::1", "::1"}));
}

TEST(Executable, IsThisTestProgram) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error();
  const std::filesystem::path p = *exe;
  EXPECT_TRUE(p.is_absolute()) << *exe;
  EXPECT_EQ(p.filename(), program_invocation_short_name);
  EXPECT_TRUE(std::filesystem::is_regular_file(p)) << *exe;
}

// Touches depth bytes of stack below the caller and leaves a mark at the deepest; 0 when the mark
// did not read back.
[[gnu::noinline]] int deepCall(size_t depth) {
  std::vector<char> unused;  // keeps the frame from being folded into the caller's
  volatile char frame[4096];
  std::memset(const_cast<char*>(frame), 1, sizeof frame);
  if (depth > sizeof frame) return deepCall(depth - sizeof frame) + frame[0] - 1;
  return frame[0];
}

// Resident pages of this thread's stack between its lowest address and upTo.
size_t residentStackPages(uintptr_t upTo) {
  pthread_attr_t attr;
  void* base = nullptr;
  size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  ::pthread_attr_getstack(&attr, &base, &size);
  ::pthread_attr_destroy(&attr);
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t len = (upTo - reinterpret_cast<uintptr_t>(base)) / page * page;
  std::vector<unsigned char> in(len / page);
  if (::mincore(base, len, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in)
    n += c & 1;
  return n;
}

// A thread about to wait gives back what its deepest calls left on its stack, and goes on as
// before: its own frames stay, and it can go as deep again.
TEST(ReleaseUnusedStack, GivesBackWhatDeepCallsLeft) {
  size_t before = 0, after = 0;
  int first = 0, again = 0;
  std::jthread t([&] {
    volatile int mine = 42;
    first = deepCall(512 * 1024);
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    before = residentStackPages(here - 64 * 1024);
    ReleaseUnusedStack();
    after = residentStackPages(here - 64 * 1024);
    again = deepCall(512 * 1024) + mine - 42;
  });
  t.join();
  EXPECT_EQ(first, 1);
  EXPECT_GT(before, 64u);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(again, 1);
}

}  // namespace
}  // namespace skeldrin::base::host
