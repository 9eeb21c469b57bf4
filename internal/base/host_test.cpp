#include "internal/base/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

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
  auto kernel = ReadFile("/proc/sys/kernel/hostname");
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

}  // namespace
}  // namespace skeldrin::base::host
