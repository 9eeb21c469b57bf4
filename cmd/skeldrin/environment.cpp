// What the commands read from the environment; the packages they use get the values passed in.

#include <cstdlib>
#include <string>

#include "cmd/skeldrin/commands.h"
#include "internal/github/client.h"

namespace skeldrin::cmd {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string githubURL() {
  std::string url = envValue("SKELDRIN_GITHUB_API");
  return url.empty() ? std::string(github::PublicBaseURL) : url;
}

}  // namespace skeldrin::cmd
