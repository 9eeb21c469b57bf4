#include "internal/server/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace skeldrin::server {
namespace {

// Each thread keeps its own reference per type: two snapshots read in turn on one thread, and a
// value stored on another thread, must still each come back as stored.
TEST(Snapshot, EveryLoadSeesItsOwnSnapshotsLatestValue) {
  snapshot<std::string> a;
  snapshot<std::string> b;
  EXPECT_EQ(a.Load(), nullptr);
  a.Store(std::make_shared<const std::string>("a1"));
  b.Store(std::make_shared<const std::string>("b1"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*a.Load(), "a1");
    EXPECT_EQ(*b.Load(), "b1");
  }
  std::thread([&] { a.Store(std::make_shared<const std::string>("a2")); }).join();
  EXPECT_EQ(*a.Load(), "a2");
  EXPECT_EQ(*b.Load(), "b1");
  a.Store(nullptr);
  EXPECT_EQ(a.Load(), nullptr);
  EXPECT_EQ(*b.Load(), "b1");
  // A snapshot made later, perhaps where an old one was, starts empty.
  snapshot<std::string> c;
  EXPECT_EQ(c.Load(), nullptr);
  std::thread([&] { EXPECT_EQ(*b.Load(), "b1"); }).join();
}

}  // namespace
}  // namespace skeldrin::server
