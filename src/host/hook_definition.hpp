#pragma once
// Stand-in for the hook definitions header until it lands (same names).
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace kelvo::host {
enum class HookWhen { Pre, Post, Both };
inline const char* to_string(HookWhen w) noexcept { return w == HookWhen::Pre ? "pre" : w == HookWhen::Post ? "post" : "both"; }
inline boost::system::result<HookWhen, std::string> parse_hook_when(std::string_view t) {
  if (t == "pre") return HookWhen::Pre;
  if (t == "post") return HookWhen::Post;
  if (t == "both") return HookWhen::Both;
  return boost::system::result<HookWhen, std::string>(boost::system::in_place_error, "bad when `" + std::string(t) + "`");
}
}  // namespace kelvo::host
