// The config file as a document of settings, for a command that changes one of them and keeps
// every other value as it was written.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/internal.h"

namespace skeldrin::config {

namespace {

using ojson = nlohmann::ordered_json;

// data as one JSON object; path names the file in the errors.
base::Result<ojson> readObject(std::string_view data, const std::filesystem::path& path) {
  auto doc = detail::parseDocument(data);
  if (!doc) return base::Fail(detail::parseError(path, doc.error()));
  if (!doc->is_object()) {
    return base::Fail(detail::parseError(
        path, base::Error(fmt::format("want object, got {}", doc->type_name()))));
  }
  return doc;
}

}  // namespace

base::Result<std::string> AdminTokenIn(std::string_view data, const std::filesystem::path& path) {
  auto doc = readObject(data, path);
  if (!doc) return base::Fail(doc.error());
  auto it = doc->find("adminToken");
  if (it == doc->end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Fail(
        base::Errorf("parse adminToken in {}: {}", path.string(),
                     base::Error(fmt::format("want string, got {}", it->type_name()))));
  }
  return it->get<std::string>();
}

base::Result<std::string> WithAdminToken(std::string_view data, const std::filesystem::path& path,
                                         std::string_view token) {
  auto doc = readObject(data, path);
  if (!doc) return base::Fail(doc.error());
  (*doc)["adminToken"] = std::string(token);
  // Keys sorted by byte order, as the file is rewritten whole.
  std::vector<std::string> keys;
  for (const auto& item : doc->items())
    keys.push_back(item.key());
  std::ranges::sort(keys);
  ojson sorted = ojson::object();
  for (const auto& k : keys)
    sorted[k] = std::move((*doc)[k]);
  // Invalid UTF-8 is replaced rather than refused, so writing cannot fail.
  return sorted.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

}  // namespace skeldrin::config
