#pragma once
// The eleven identifier types. Each wraps exactly one text, accepted as given (the empty
// text included); equality and hashing are those of the text. The type only keeps ids of
// different things from being mixed up in code.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo {

namespace detail {
// `prefix` followed by a fresh random version-4 UUID in its 36-character lowercase form.
std::string generate_prefixed_id(std::string_view prefix);
// `name(` + the value as a debug-quoted string + `)`.
std::string id_debug_text(std::string_view name, std::string_view value);
}  // namespace detail

// Tag: a type with `static constexpr std::string_view name` (the type's name, used in its
// debug text) and `prefix` (what generate() puts in front of the UUID).
template <class Tag>
class Id {
 public:
  Id() = default;
  explicit Id(std::string value) : value_(std::move(value)) {}

  static Id generate() { return Id(detail::generate_prefixed_id(Tag::prefix)); }

  const std::string& value() const noexcept { return value_; }
  // e.g. AgentId("abc"), with the value quoted and escaped.
  std::string debug() const { return detail::id_debug_text(Tag::name, value_); }

  static constexpr std::string_view type_name() noexcept { return Tag::name; }
  static constexpr std::string_view prefix() noexcept { return Tag::prefix; }

  friend bool operator==(const Id&, const Id&) = default;

 private:
  std::string value_;
};

#define KELVO_ID_TAG(Type, Prefix)                          \
  struct Type##Tag {                                        \
    static constexpr std::string_view name = #Type;         \
    static constexpr std::string_view prefix = Prefix;      \
  };                                                        \
  using Type = Id<Type##Tag>;

KELVO_ID_TAG(AgentId, "agent-")
KELVO_ID_TAG(TeamId, "team-")
KELVO_ID_TAG(DepartmentId, "dept-")
KELVO_ID_TAG(OrgId, "org-")
KELVO_ID_TAG(WorkflowId, "wf-")
KELVO_ID_TAG(RunId, "run-")
KELVO_ID_TAG(ToolId, "tool-")
KELVO_ID_TAG(SkillId, "skill-")
KELVO_ID_TAG(HarnessId, "harness-")
KELVO_ID_TAG(PersonaId, "persona-")
KELVO_ID_TAG(ToolSetId, "toolset-")

#undef KELVO_ID_TAG

}  // namespace kelvo

template <class Tag>
struct std::hash<kelvo::Id<Tag>> {
  std::size_t operator()(const kelvo::Id<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.value());
  }
};
