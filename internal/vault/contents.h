#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace skeldrin::vault {

// The format version this daemon writes as "v", and the highest it reads.
inline constexpr int64_t Version = 1;

// The vault object as the daemon sees it: the GitHub token, and every other key as the raw JSON
// text that was read, so the app's keys pass through a rewrite unchanged.
class Contents {
 public:
  // Empty means no token; the key is then left out when written.
  std::string GitHubToken;

  // One compact object, keys in ascending byte order, "v" set to 1.
  base::Result<std::string> Encode() const;

  // Every key other than "v" and "githubToken", with its value's text as read.
  const std::map<std::string, std::string>& Other() const { return other_; }

 private:
  friend base::Result<Contents> Decode(std::string_view data);
  std::map<std::string, std::string> other_;
};

base::Result<Contents> Decode(std::string_view data);

}  // namespace skeldrin::vault
