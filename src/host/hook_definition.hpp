#pragma once
// Hook files: agents/<id>/hooks/*.yml and *.yaml, each one mapping naming an event, a phase,
// a match pattern, a call and a budget. Loading only describes hooks; nothing is registered
// or run here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "host/error.hpp"

namespace kelvo::host {

enum class HookWhen { Pre, Post, Both };

// "pre", "post", "both".
const char* to_string(HookWhen when) noexcept;
// Exactly one of the three texts; anything else is refused with "bad when `{}`".
boost::system::result<HookWhen, std::string> parse_hook_when(std::string_view text);

struct HookDefinition {
  std::string event;
  std::string when = "post";  // as written in the file, not checked at loading
  std::optional<std::filesystem::path> source_path;
  json::Value match_ = json::Value::object();
  json::Value call = json::Value::object();
  json::Value budget = json::Value::object();

  friend bool operator==(const HookDefinition&, const HookDefinition&) = default;
};

// The hooks of a hooks folder in file-name order; an absent folder has none.
Result<std::vector<HookDefinition>> load_hooks(const std::filesystem::path& hooks_dir);

}  // namespace kelvo::host
