#include "internal/base/json.h"

#include <fmt/format.h>

#include "internal/base/jsondepth.h"
#include "internal/base/utf8.h"

namespace skeldrin::base {

Status JSONWithinNesting(std::string_view text, size_t max) {
  const size_t at = JSONTooDeepAt(text, max);
  if (at == std::string_view::npos) return {};
  return Fail(
      Error::WithPayload(JSONTooDeep{.offset = at, .max = max},
                         fmt::format("nested more than {} levels deep at byte {}", max, at + 1)));
}

namespace detail {

Result<std::string_view> PrepareJSON(std::string_view text, const JSONRules& rules,
                                     std::string& storage) {
  if (auto ok = JSONWithinNesting(text, rules.maxNesting); !ok) return Fail(ok.error());
  if (!rules.replaceInvalidUTF8 || ValidUTF8(text)) return text;
  storage = ReplaceInvalidUTF8(text);
  return std::string_view(storage);
}

Error JSONSyntaxError(std::string_view what) {
  if (size_t close = what.find("] "); what.starts_with("[json.exception") && close != what.npos)
    what.remove_prefix(close + 2);
  return Error(std::string(what));
}

}  // namespace detail

bool IsJSON(std::string_view text, const JSONRules& rules) {
  std::string storage;
  auto ready = detail::PrepareJSON(text, rules, storage);
  return ready && nlohmann::json::accept(ready->begin(), ready->end());
}

}  // namespace skeldrin::base
