/*
 * Splits comma-separated label text and builds the label list that selects a pool's runners.
 * RunsOnLabels puts "self-hosted" first, then the pool's own labels, and falls back to system
 * labels when there are no own ones. Labels are compared without regard to case, but the first
 * spelling met is kept.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/fleet/fleet.h"

namespace skeldrin::config {

namespace {

constexpr std::string_view selfHosted = "self-hosted";
// GitHub gives a self-hosted runner of this computer its system and architecture as labels.
constexpr std::array<std::string_view, 3> systemLabels = {"linux", "x64", "arm64"};

bool sameLabel(std::string_view a, std::string_view b) {
  // GitHub matches runner labels without regard to case.
  return base::ASCIILower(a) == base::ASCIILower(b);
}

void addOnce(std::vector<std::string>& to, std::string_view label) {
  if (std::ranges::none_of(to, [&](const std::string& l) { return sameLabel(l, label); }))
    to.emplace_back(label);
}

}  // namespace

// "a, ,b," gives "a" and "b": blank pieces are dropped.
std::vector<std::string> SplitLabels(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // After a trailing comma start equals the size, where substr still gives an empty piece; the
  // next step passes the size and ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = fleet::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// {"fast", "X64", "FAST"} gives self-hosted, fast; {"x64"} alone gives self-hosted, x64.
std::vector<std::string> RunsOnLabels(std::span<const std::string> labels) {
  std::vector<std::string> own;
  std::vector<std::string> system;
  for (const std::string& label : labels) {
    if (label.empty() || sameLabel(label, selfHosted)) continue;
    const bool isSystem =
        std::ranges::any_of(systemLabels, [&](std::string_view s) { return sameLabel(label, s); });
    addOnce(isSystem ? system : own, label);
  }
  // This asks about the given list, so {"self-hosted"} gets no default label.
  if (labels.empty()) own.emplace_back(DefaultLabel);
  if (own.empty()) own = std::move(system);
  std::vector<std::string> out{std::string(selfHosted)};
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

}  // namespace skeldrin::config
