/*
 * Translates memory kinds to and from their wire text and renders a namespace as text, treating an
 * enum value or the variant's index as a position in a fixed name table.
 */
#include "core/memory_item.hpp"

#include <array>

namespace kelvo {

namespace {
// The order must follow MemoryKind's enumerators, since position and value are converted by plain
// casts.
constexpr std::array<std::string_view, 4> kMemoryKindNames = {"episodic", "semantic", "working", "scratchpad"};
}

std::string_view memory_kind_name(MemoryKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the enum reads as "episodic" instead of indexing past the table.
  return index < kMemoryKindNames.size() ? kMemoryKindNames[index] : "episodic";
}

std::optional<MemoryKind> parse_memory_kind(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kMemoryKindNames.size(); ++i) {
    if (kMemoryKindNames[i] == name) return static_cast<MemoryKind>(i);
  }
  return std::nullopt;
}

std::string_view MemoryNamespace::scope_name() const noexcept {
  constexpr std::array<std::string_view, 3> kNames = {"agent", "team", "org"};
  return kNames[scope_.index()];
}

const std::string& MemoryNamespace::id() const noexcept {
  // Without the explicit return type the lambda would return a copy, leaving id() with a dangling
  // reference.
  return std::visit([](const auto& id) -> const std::string& { return id.value(); }, scope_);
}

std::string MemoryNamespace::debug() const {
  constexpr std::array<std::string_view, 3> kVariants = {"Agent", "Team", "Org"};
  std::string out(kVariants[scope_.index()]);
  out += '(';
  out += std::visit([](const auto& id) { return id.debug(); }, scope_);
  out += ')';
  return out;
}

}  // namespace kelvo
