#pragma once
// Prompt templates: texts with {name} placeholders, and chat templates that render an ordered
// list of role-tagged messages.
//
//   ChatPromptTemplateBuilder b;
//   b.system("You are {role}");
//   b.placeholder("history");
//   b.user("{q}");
//   b.partial("role", "terse");
//   std::vector<RenderedMessage> msgs = b.build().render({{"q", "hi"}});
//
// Rendering never fails: a placeholder without a variable stays as written, variables no
// placeholder names are ignored, and there is no escape syntax.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent_context.hpp"
#include "core/json.hpp"

namespace kelvo::instruction {

// Template variables: name -> JSON value.
using Variables = json::Value::object_t;

// The text a variable contributes: a JSON string's characters as they are, any other value
// its compact JSON text.
std::string variable_text(const json::Value& value);

// StringTemplate::render over any text.
std::string render_text(std::string_view text, const Variables& vars);

struct StringTemplate {
  std::string text;

  // One pass over the text: each "{name}" whose name is a variable is replaced by the
  // variable's text, and inserted text is never read again, so the result does not depend
  // on the order of the variables.
  std::string render(const Variables& vars) const;
};

using MessageRole = Role;

// "system", "assistant" and "tool" name those roles, exactly; every other text is the user.
MessageRole parse_role(std::string_view name) noexcept;

struct MessageTemplate {
  enum class Kind : std::uint8_t { System, User, Assistant, Placeholder };
  Kind kind = Kind::User;
  // The template text, or for a placeholder the name of the variable holding the messages.
  std::string text;

  static MessageTemplate system(std::string text) { return {Kind::System, std::move(text)}; }
  static MessageTemplate user(std::string text) { return {Kind::User, std::move(text)}; }
  static MessageTemplate assistant(std::string text) { return {Kind::Assistant, std::move(text)}; }
  static MessageTemplate placeholder(std::string key) { return {Kind::Placeholder, std::move(key)}; }
};

struct RenderedMessage {
  MessageRole role = MessageRole::User;
  std::string content;

  friend bool operator==(const RenderedMessage&, const RenderedMessage&) = default;
};

struct ChatPromptTemplate {
  std::vector<MessageTemplate> messages;
  // Bound in advance; a render's own variables win over them.
  Variables partials;

  ChatPromptTemplate with_partial(std::string key, json::Value value) const;

  // System, user and assistant templates give one message each. A placeholder gives one
  // message per element of the JSON array under its name (role from the element's "role"
  // when that is a string, else user; content from its "content" when that is a string, else
  // empty; contents are not substituted) and nothing when the name is missing or holds no
  // array.
  std::vector<RenderedMessage> render(const Variables& vars) const;
};

class ChatPromptTemplateBuilder {
 public:
  void system(std::string text) { tmpl_.messages.push_back(MessageTemplate::system(std::move(text))); }
  void user(std::string text) { tmpl_.messages.push_back(MessageTemplate::user(std::move(text))); }
  void assistant(std::string text) { tmpl_.messages.push_back(MessageTemplate::assistant(std::move(text))); }
  void placeholder(std::string key) { tmpl_.messages.push_back(MessageTemplate::placeholder(std::move(key))); }
  void partial(std::string key, json::Value value) { tmpl_.partials.insert_or_assign(std::move(key), std::move(value)); }
  // Hands over what was collected and starts empty again.
  ChatPromptTemplate build() { return std::exchange(tmpl_, ChatPromptTemplate{}); }

 private:
  ChatPromptTemplate tmpl_;
};

}  // namespace kelvo::instruction
