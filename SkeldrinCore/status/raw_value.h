#pragma once

// An enumeration's names from one table of its cases, and its case from a raw value. A table's
// rows are structs with the case as `value` and its raw text as `raw`, and may carry more (a
// title, a tone); a table that holds every case is also the enumeration's list of all cases.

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

// The row of a case; every case has a row.
template <class Row, std::size_t N>
constexpr const Row& rowIn(const std::array<Row, N>& table, decltype(Row::value) value) {
  return *std::ranges::find(table, value, &Row::value);
}

// The raw value of a case; every case has a row.
template <class Row, std::size_t N>
QString rawValueIn(const std::array<Row, N>& table, decltype(Row::value) value) {
  return rowIn(table, value).raw.toString();
}

// The cases of a table, in its order.
template <class Row, std::size_t N>
constexpr std::array<decltype(Row::value), N> valuesOf(const std::array<Row, N>& table) {
  std::array<decltype(Row::value), N> values{};
  for (std::size_t i = 0; i < N; ++i)
    values[i] = table[i].value;
  return values;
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
