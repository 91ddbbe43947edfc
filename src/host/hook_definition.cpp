/*
 * Reads a hooks folder into HookDefinition values. load_hooks filters the listing and passes each
 * YAML file to read_hook, which starts from the defaults and overwrites only what the file
 * supplies. The phase stays raw text here; parse_hook_when turns it into a HookWhen when a caller
 * needs the enum.
 */
#include "host/hook_definition.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "host/files.hpp"
#include "host/markdown.hpp"

namespace kelvo::host {

namespace fs = std::filesystem;

const char* to_string(HookWhen when) noexcept {
  switch (when) {
    case HookWhen::Pre: return "pre";
    case HookWhen::Post: return "post";
    case HookWhen::Both: return "both";
  }
  return "post";
}

boost::system::result<HookWhen, std::string> parse_hook_when(std::string_view text) {
  if (text == "pre") return HookWhen::Pre;
  if (text == "post") return HookWhen::Post;
  if (text == "both") return HookWhen::Both;
  return fmt::format("bad when `{}`", text);
}

namespace {

// One hook file's mapping read into a definition.
Result<HookDefinition> read_hook(const DirEntry& entry) {
  auto text = read_text(entry.path);
  if (!text) return text.error();
  HookDefinition hook;
  hook.source_path = entry.path;
  std::string_view stem = entry.stem();
  // The file name supplies the event until the mapping overrides it: on_reply.yml gives on_reply.
  hook.event = text::is_valid_utf8(stem) ? std::string(stem) : std::string("hook");
  if (text::trim(*text).empty()) return hook;
  auto doc = read_yaml(*text, entry.path);
  if (!doc) return doc.error();
  const json::Value& top = doc->root();
  // An empty or null document is still a hook, with that event, phase post and three empty
  // mappings.
  if (top.is_null()) return hook;
  if (!top.is_object()) return HostError::hook(entry.path, "top-level must be a YAML mapping");
  if (auto e = top.find("event"); e != top.end() && e->is_string()) hook.event = e->get<std::string>();
  if (auto w = top.find("when"); w != top.end() && w->is_string()) hook.when = w->get<std::string>();
  for (auto [key, slot] : {std::pair{"match", &hook.match_}, std::pair{"call", &hook.call},
                           std::pair{"budget", &hook.budget}}) {
    auto it = top.find(key);
    if (it == top.end() || it->is_null()) continue;
    const auto* node = doc->source().find(*it);
    // An explicit YAML tag is refused even when its node is a mapping; an absent or null key keeps
    // the empty object.
    bool tagged = node != nullptr && !node->tag.empty();
    if (!it->is_object() || tagged) return HostError::agent_spec("match/call/budget must be mappings");
    *slot = string_keyed(*doc, *it);
  }
  return hook;
}

}  // namespace

Result<std::vector<HookDefinition>> load_hooks(const fs::path& hooks_dir) {
  std::vector<HookDefinition> hooks;
  auto entries = list_dir_if_dir(hooks_dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (!e.is_file_following()) continue;
    std::string_view ext = e.extension();
    if (ext != "yml" && ext != "yaml") continue;
    auto hook = read_hook(e);
    // The first file that fails ends the load, and the hooks read before it are discarded.
    if (!hook) return hook.error();
    hooks.push_back(std::move(*hook));
  }
  return hooks;
}

}  // namespace kelvo::host
