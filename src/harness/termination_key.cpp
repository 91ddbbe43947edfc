/*
 * Sorts a termination key by its prefix first and by what follows it second, so a key meant for a
 * registry yields an empty success while a malformed built-in key yields an error.
 */
#include "harness/termination_key.hpp"

#include <fmt/format.h>

#include "core/format.hpp"

namespace kelvo::harness {

boost::system::result<std::optional<std::uint64_t>, std::string> iteration_cap_from_key(std::string_view key) {
  using R = boost::system::result<std::optional<std::uint64_t>, std::string>;
  constexpr std::string_view kPrefix = "iteration_cap";
  if (!key.starts_with(kPrefix)) return std::optional<std::uint64_t>();
  if (key.size() == kPrefix.size()) return std::optional<std::uint64_t>(kDefaultIterationCap);
  // The size test above makes this index valid. A key such as "iteration_capped" fails here
  // instead of passing through as a registry key.
  if (key[kPrefix.size()] != ':') {
    return R(boost::system::in_place_error,
             fmt::format("unrecognized termination key {}; expected \"iteration_cap\" or \"iteration_cap:<N>\"", key));
  }
  std::string_view rest = key.substr(kPrefix.size() + 1);
  auto cap = text::parse_int<std::uint64_t>(rest);
  if (!cap) {
    return R(boost::system::in_place_error,
             fmt::format("iteration_cap requires an integer N (got {}): {}", rest, cap.error().message()));
  }
  return std::optional<std::uint64_t>(*cap);
}

}  // namespace kelvo::harness
