/*
 * Fills {name} placeholders and turns chat templates into role-tagged messages.
 * ChatPromptTemplate::render lays the call's variables over the partials, then walks the templates
 * in order: text goes through render_text, which asks variable_text for each inserted value, while
 * a placeholder's array is unpacked directly with parse_role. Rendering leaves the template
 * unchanged and shares no state between calls.
 */
#include "instruction/template.hpp"

namespace kelvo::instruction {

std::string variable_text(const json::Value& value) {
  // Strings skip the dump, which would add quotes and escapes: the string hi gives hi, the number
  // 42 gives 42.
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

std::string render_text(std::string_view text, const Variables& vars) {
  if (vars.empty()) return std::string(text);
  // Names with a closing brace cannot be found by looking for the next one; they are rare
  // and checked one by one.
  std::vector<const Variables::value_type*> braced;
  for (const auto& entry : vars) {
    if (entry.first.find('}') != std::string::npos) braced.push_back(&entry);
  }
  std::string out;
  out.reserve(text.size());
  const std::string_view t = text;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t open = t.find('{', pos);
    if (open == std::string_view::npos) break;
    out.append(t.substr(pos, open - pos));
    const Variables::value_type* hit = nullptr;
    std::size_t name_len = 0;
    // The name up to the nearest closing brace is tried first and wins over a braced one: in
    // "{a}b}" a variable a is used before one named "a}b".
    const std::size_t close = t.find('}', open + 1);
    if (close != std::string_view::npos) {
      auto it = vars.find(t.substr(open + 1, close - open - 1));
      if (it != vars.end()) {
        hit = &*it;
        name_len = close - open - 1;
      }
    }
    for (std::size_t i = 0; hit == nullptr && i < braced.size(); ++i) {
      const std::string& name = braced[i]->first;
      // The length test must come before the index: a name that reaches the end of the text has no
      // character after it to read.
      if (t.substr(open + 1, name.size()) == name && open + 1 + name.size() < t.size() && t[open + 1 + name.size()] == '}') {
        hit = braced[i];
        name_len = name.size();
      }
    }
    // Only the brace is passed over, so a placeholder just behind it is still found: with q set to
    // hi, "{{q}}" first tries the name "{q", then q, and becomes "{hi}".
    if (hit == nullptr) {
      out.push_back('{');
      pos = open + 1;
      continue;
    }
    out.append(variable_text(hit->second));
    pos = open + name_len + 2;
  }
  out.append(t.substr(std::min(pos, t.size())));
  return out;
}

std::string StringTemplate::render(const Variables& vars) const { return render_text(text, vars); }

MessageRole parse_role(std::string_view name) noexcept {
  if (name == "system") return MessageRole::System;
  if (name == "assistant") return MessageRole::Assistant;
  if (name == "tool") return MessageRole::Tool;
  return MessageRole::User;
}

ChatPromptTemplate ChatPromptTemplate::with_partial(std::string key, json::Value value) const {
  ChatPromptTemplate copy = *this;
  copy.partials.insert_or_assign(std::move(key), std::move(value));
  return copy;
}

std::vector<RenderedMessage> ChatPromptTemplate::render(const Variables& vars) const {
  const Variables* merged = &vars;
  // Declared outside the if because merged may point at it until the last message is rendered;
  // without partials the caller's map is used uncopied.
  Variables combined;
  if (!partials.empty()) {
    combined = partials;
    for (const auto& [name, value] : vars) combined.insert_or_assign(name, value);
    merged = &combined;
  }
  std::vector<RenderedMessage> out;
  out.reserve(messages.size());
  for (const MessageTemplate& m : messages) {
    switch (m.kind) {
      case MessageTemplate::Kind::System:
        out.push_back({MessageRole::System, render_text(m.text, *merged)});
        break;
      case MessageTemplate::Kind::User:
        out.push_back({MessageRole::User, render_text(m.text, *merged)});
        break;
      case MessageTemplate::Kind::Assistant:
        out.push_back({MessageRole::Assistant, render_text(m.text, *merged)});
        break;
      case MessageTemplate::Kind::Placeholder: {
        auto it = merged->find(m.text);
        // This break leaves the switch, not the loop, so later templates still render.
        if (it == merged->end() || !it->second.is_array()) break;
        for (const json::Value& e : it->second) {
          // An element that is not an object still yields this default message, user with empty
          // content.
          RenderedMessage msg;
          if (e.is_object()) {
            auto role = e.find("role");
            if (role != e.end() && role->is_string()) msg.role = parse_role(role->get_ref<const std::string&>());
            auto content = e.find("content");
            if (content != e.end() && content->is_string()) msg.content = content->get<std::string>();
          }
          out.push_back(std::move(msg));
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace kelvo::instruction
