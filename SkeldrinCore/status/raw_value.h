#pragma once

// Building an enumeration's case from its raw value, for the enumerations of this folder that
// list all of their cases and give each its raw value through rawValue().

#include <array>
#include <cstddef>
#include <optional>

namespace skeldrin::app {

// The case of `all` whose raw value equals `raw`, or none.
template <class E, std::size_t N, class Raw>
std::optional<E> fromRawValue(const std::array<E, N>& all, const Raw& raw) {
  for (E e : all) {
    if (rawValue(e) == raw) return e;
  }
  return std::nullopt;
}

}  // namespace skeldrin::app
