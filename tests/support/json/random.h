#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace skeldrin::testsupport::json {

// The standard's engine, whose numbers the standard fixes: the same on every machine and
// library (its distributions are not, so none is used).
class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  uint64_t Next() { return engine_(); }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(engine_() % n); }
  size_t Between(size_t low, size_t high) { return low + Below(high - low + 1); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }

 private:
  std::mt19937_64 engine_;
};

}  // namespace skeldrin::testsupport::json
