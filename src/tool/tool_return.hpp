#pragma once
// What a rich tool returns, and the control commands it may give, with their JSON forms:
// externally tagged, an object whose one key names the variant ("Content", "Command",
// "Handoff", ...). Inner objects keep their keys in byte order; Update's pairs keep theirs.
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace kelvo::tool {

class ToolControl {
 public:
  struct Handoff {
    std::string target;
    json::Value payload;  // null when none is given
  };
  struct Update {
    std::vector<std::pair<std::string, json::Value>> pairs;
  };
  struct Done {
    json::Value value;
  };
  using Variant = std::variant<Handoff, Update, Done>;

  static ToolControl handoff(std::string target, json::Value payload = nullptr);
  static ToolControl update(std::vector<std::pair<std::string, json::Value>> pairs);
  static ToolControl done(json::Value value);

  explicit ToolControl(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const noexcept { return v_; }
  // "handoff", "update" or "done".
  std::string_view kind() const noexcept;
  // {"Handoff":{"payload":…,"target":…}}, {"Update":[[key,value],…]}, {"Done":…}
  json::Value to_json() const;

 private:
  Variant v_;
};

class ToolReturn {
 public:
  struct Content {
    json::Value value;
  };
  struct ContentAndArtifact {
    json::Value content;   // shown to the model
    json::Value artifact;  // kept out of band
  };
  struct Command {
    ToolControl control;
  };
  using Variant = std::variant<Content, ContentAndArtifact, Command>;

  static ToolReturn content(json::Value value);
  static ToolReturn content_and_artifact(json::Value content, json::Value artifact);
  static ToolReturn command(ToolControl control);

  explicit ToolReturn(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const noexcept { return v_; }
  // "content", "content_and_artifact" or "command".
  std::string_view kind() const noexcept;
  // {"Content":…}, {"ContentAndArtifact":{"artifact":…,"content":…}}, {"Command":{…}}
  json::Value to_json() const;

 private:
  Variant v_;
};

}  // namespace kelvo::tool
