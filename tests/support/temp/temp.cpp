/*
 * Makes uniquely named folders and deletes them in the destructor.
 */
#include "tests/support/temp/temp.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace skeldrin::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, fs::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  // mkdtemp writes the final name over the X's, so it needs this modifiable copy.
  std::string tmpl = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Collects a failed removal, so the destructor does not throw over it.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempHome::TempHome(std::string_view prefix) : dir_(prefix), home_("HOME", dir_.path().string()) {}

}  // namespace skeldrin::testsupport
