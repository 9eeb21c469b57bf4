#pragma once

// Helpers of the config package, shared between its files and its tests.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace skeldrin::config::detail {

// The note on organisation targets in public pools.
inline constexpr std::string_view kOrgNote =
    "Public repositories are supported per repository (owner/repo). Organization-wide runners "
    "can't be limited to public repos yet.";

// The items with sep between them.
std::string join(const std::vector<std::string>& items, std::string_view sep);

// Characters in s; an invalid UTF-8 byte counts as one.
size_t runeCount(std::string_view s);

// Lower-cased, every character outside a-z 0-9 - _ replaced by one "-", "-" trimmed from both
// ends, cut to 30 characters; "mac" when nothing is left.
std::string sanitizeName(std::string_view s);
// The default name prefix for a host name: a trailing ".local" dropped, then sanitised.
std::string namePrefixFromHost(std::string_view host);

// Floats as the configuration's messages print them: shortest form, exponent only for very
// large or small values (0.25, 1024, 100000, 1e+06).
std::string formatFloat(double v);
// Floats as the configuration file holds them: shortest form, fixed notation except for very
// large or small values (4, 0.25, 1e-7, 1e+21).
std::string formatFloatJSON(double v);

// The file's bytes as one JSON document and nothing after it, nested at most MaxNesting deep.
base::Result<nlohmann::ordered_json> parseDocument(std::string_view data);
// A failure to read the bytes of the file at path as a config document.
base::Error parseError(const std::filesystem::path& path, const base::Error& cause);
// Decodes the file's bytes; keys the model does not define are refused at every level.
base::Result<Config> decode(std::string_view data);
// Why the file's bytes do not load as Parse reads them, one failure each, without the file's
// name; none when they load.
std::vector<base::Error> loadFaults(std::string_view data);

// A failure of pool i's settings: the cause after the pool's place. Whoever judges one pool at a
// time tells the cause alone.
struct PoolSettingError {
  base::Error Cause;
};
base::Error poolError(size_t i, const base::Error& cause);
// The file's bytes: indented by two spaces, keys in their written order, one final newline.
base::Result<std::string> encode(const Config& cfg);
// The copy of cfg that Save writes: no legacy target or allowPublicRepos left.
Config forSave(const Config& cfg);

// The public targets that the legacy allowPublicRepos flag implies: the existing entries and
// then every repository target not yet among them.
std::vector<std::string> legacyPublicTargets(const std::vector<std::string>& targets,
                                             const std::vector<std::string>& publicTargets);
// Checks the pool's allowRiskyTriggers against its accepted public keys, normalising entries.
void validateRisky(size_t i, Pool& p, const std::set<std::string>& accepted,
                   std::vector<base::Error>& errs);

}  // namespace skeldrin::config::detail
