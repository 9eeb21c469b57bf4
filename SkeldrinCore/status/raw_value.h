#pragma once

// An enumeration's raw values from one table of its cases, and its case from a raw value.

#include <QString>
#include <QStringView>
#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace skeldrin::app {

// A row of an enumeration's table: a case and its raw value.
template <class E>
struct EnumName {
  E value;
  QStringView raw;
};

// The raw value of a case; every case has a row.
template <class E, std::size_t N>
QString rawValueIn(const std::array<EnumName<E>, N>& table, E value) {
  return std::ranges::find(table, value, &EnumName<E>::value)->raw.toString();
}

// The case of `all` whose raw value equals `raw`, or none.
template <class E, std::size_t N, class Raw>
std::optional<E> fromRawValue(const std::array<E, N>& all, const Raw& raw) {
  for (E e : all) {
    if (rawValue(e) == raw) return e;
  }
  return std::nullopt;
}

}  // namespace skeldrin::app
