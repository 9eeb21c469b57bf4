#pragma once

// How GoogleTest prints the daemon clients' errors and results in failures, for every test file
// of the folder alike.

#include <gtest/gtest.h>

#include <concepts>
#include <expected>
#include <ostream>
#include <type_traits>

#include "SkeldrinCore/status/daemonclient.h"
#include "SkeldrinCore/status/statusclient.h"

namespace skeldrin::app {

inline void PrintTo(const StatusClientError& e, std::ostream* os) {
  *os << "StatusClientError{" << static_cast<int>(e.kind) << ", "
      << ::testing::PrintToString(e.description().toStdString()) << "}";
}

inline void PrintTo(const DaemonClientError& e, std::ostream* os) {
  *os << "DaemonClientError{" << static_cast<int>(e.kind) << ", "
      << ::testing::PrintToString(e.description().toStdString()) << "}";
}

inline void PrintTo(DaemonRunMode m, std::ostream* os) {
  *os << rawValue(m).toStdString();
}

// A result prints as its value or its error (found through the error type's namespace).
template <class T, class E>
requires std::same_as<E, StatusClientError> || std::same_as<E, DaemonClientError>
void PrintTo(const std::expected<T, E>& r, std::ostream* os) {
  if (!r) {
    *os << "error ";
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "success";
  } else {
    *os << "value ";
    testing::internal::UniversalPrint(*r, os);
  }
}

}  // namespace skeldrin::app
