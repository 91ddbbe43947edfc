#pragma once
// The built-in termination keys of a harness built from registry keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace kelvo::harness {

inline constexpr std::uint64_t kDefaultIterationCap = 100;

// The cap a termination key names, when it is one of the built-in keys: "iteration_cap"
// (kDefaultIterationCap) or "iteration_cap:<N>" (N decimal, optional '+'). Nothing for keys
// that do not begin with "iteration_cap", which belong to a registry. Other keys beginning
// with it fail with the text of the ValueError to raise:
//   "iteration_cap requires an integer N (got {rest}): {integer parse message}"
//   "unrecognized termination key {key}; expected \"iteration_cap\" or \"iteration_cap:<N>\""
boost::system::result<std::optional<std::uint64_t>, std::string> iteration_cap_from_key(std::string_view key);

}  // namespace kelvo::harness
