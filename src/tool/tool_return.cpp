/*
 * Builds control commands and tool results and writes them as tagged JSON. Each class wraps a
 * variant: the factories choose the alternative, kind names it from its position, and to_json
 * visits it. A ToolReturn holding a command nests the control's own JSON, so two tags appear one
 * inside the other.
 */
#include "tool/tool_return.hpp"

namespace kelvo::tool {
namespace {

// Joins several lambdas into one visitor by inheriting their call operators, so std::visit picks
// the lambda by the alternative's type. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas in the braces, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The tag becomes the sole key, which is how a reader tells the variants apart.
json::Value tagged(const char* tag, json::Value inner) {
  json::Value out = json::Value::object();
  out[tag] = std::move(inner);
  return out;
}

}  // namespace

ToolControl ToolControl::handoff(std::string target, json::Value payload) {
  return ToolControl(Handoff{std::move(target), std::move(payload)});
}

ToolControl ToolControl::update(std::vector<std::pair<std::string, json::Value>> pairs) {
  return ToolControl(Update{std::move(pairs)});
}

ToolControl ToolControl::done(json::Value value) { return ToolControl(Done{std::move(value)}); }

std::string_view ToolControl::kind() const noexcept {
  // Looked up by variant index, so the names must stay in the order of Variant's alternatives: an
  // Update has index 1 and gives "update". Reordering one list without the other mislabels values
  // without a compile error.
  static constexpr std::string_view kNames[] = {"handoff", "update", "done"};
  return kNames[v_.index()];
}

json::Value ToolControl::to_json() const {
  return std::visit(Overloaded{
                        [](const Handoff& h) {
                          json::Value fields = json::Value::object();
                          fields["payload"] = h.payload;
                          fields["target"] = h.target;
                          return tagged("Handoff", std::move(fields));
                        },
                        [](const Update& u) {
                          json::Value pairs = json::Value::array();
                          // Each pair becomes a two-element array instead of an object member, so
                          // order and repeated keys survive: a=1 then a=2 gives [["a",1],["a",2]].
                          for (const auto& [key, value] : u.pairs) pairs.push_back(json::Value::array({key, value}));
                          return tagged("Update", std::move(pairs));
                        },
                        [](const Done& d) { return tagged("Done", d.value); },
                    },
                    v_);
}

ToolReturn ToolReturn::content(json::Value value) { return ToolReturn(Content{std::move(value)}); }

ToolReturn ToolReturn::content_and_artifact(json::Value content, json::Value artifact) {
  return ToolReturn(ContentAndArtifact{std::move(content), std::move(artifact)});
}

ToolReturn ToolReturn::command(ToolControl control) { return ToolReturn(Command{std::move(control)}); }

std::string_view ToolReturn::kind() const noexcept {
  // Follows the same rule as ToolControl::kind: the order must match this class's Variant.
  static constexpr std::string_view kNames[] = {"content", "content_and_artifact", "command"};
  return kNames[v_.index()];
}

// Copies out of the variant, so the value can be written more than once. A handoff to "x" without
// a payload becomes {"Command":{"Handoff":{"payload":null,"target":"x"}}}.
json::Value ToolReturn::to_json() const {
  return std::visit(Overloaded{
                        [](const Content& c) { return tagged("Content", c.value); },
                        [](const ContentAndArtifact& c) {
                          json::Value fields = json::Value::object();
                          fields["artifact"] = c.artifact;
                          fields["content"] = c.content;
                          return tagged("ContentAndArtifact", std::move(fields));
                        },
                        [](const Command& c) { return tagged("Command", c.control.to_json()); },
                    },
                    v_);
}

}  // namespace kelvo::tool
