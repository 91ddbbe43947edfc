/*
 * Builds host errors and renders them in two forms, a sentence for users and a structured form for
 * diagnostics. The named constructors pack each variant's payload into the same few private
 * fields, so what path_, first_ and second_ mean depends on kind_, and both renderers switch on
 * kind_ to unpack them. A new variant therefore needs its constructor, its name and its rendering
 * changed together. HostException carries an error out of Result::value() as an exception.
 */
#include "host/error.hpp"

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/text.hpp"

namespace kelvo::host {

namespace {

// Indexed by the numeric value of HostErrorKind, so the order must match the enum exactly: Io has
// the value 3 and its name stands at index 3. An enumerator inserted in the middle needs its name
// at the same place here, or every later kind is misnamed.
constexpr const char* kNames[] = {
    "AgentNotFound", "AgentSpec", "Config",    "Io",       "Yaml",    "Json",     "Markdown",
    "Skill",         "Hook",      "ActorSystem", "Scheduler", "Registry", "Eval",    "Branching",
    "Mcp",           "Gateway",   "Curator",   "HookDispatch", "Other",
};

// Display prefixes of the one-message variants, indexed by kind.
const char* message_prefix(HostErrorKind kind) {
  switch (kind) {
    case HostErrorKind::AgentSpec: return "agent spec error: ";
    case HostErrorKind::Config: return "host config error: ";
    case HostErrorKind::ActorSystem: return "actor system error: ";
    case HostErrorKind::Scheduler: return "scheduler error: ";
    case HostErrorKind::Registry: return "registry error: ";
    case HostErrorKind::Eval: return "eval error: ";
    case HostErrorKind::Branching: return "branching error: ";
    case HostErrorKind::Mcp: return "mcp error: ";
    case HostErrorKind::Gateway: return "gateway error: ";
    case HostErrorKind::Curator: return "curator error: ";
    case HostErrorKind::HookDispatch: return "hook dispatch error: ";
    case HostErrorKind::Other: return "other: ";
    // Kinds with a layout of their own have no prefix. to_string() handles each of them before it
    // falls back to this function; a new kind must be added in one of the two places, because
    // building a std::string from a null pointer is undefined.
    default: return nullptr;
  }
}

}  // namespace

const char* kind_name(HostErrorKind kind) noexcept { return kNames[static_cast<int>(kind)]; }

std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  // A valid path, the usual case, is returned unchanged without decoding it piece by piece.
  if (text::is_valid_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size());
  for (std::size_t pos = 0; pos < raw.size();) {
    text::Decoded d = text::decode_utf8(raw, pos);
    if (d.valid) {
      out.append(raw, pos, d.length);
    } else {
      text::append_utf8(out, text::kReplacementChar);
    }
    // Advances past invalid sequences too, so the loop relies on decode_utf8 reporting a length
    // above zero even when nothing valid was found.
    pos += d.length;
  }
  return out;
}

HostError HostError::agent_not_found(std::string agent_id, std::filesystem::path folder) {
  // The folder goes into the path slot and the id into the first text slot, the reverse of the
  // parameter order.
  return HostError(HostErrorKind::AgentNotFound, std::move(folder), std::move(agent_id), {});
}
HostError HostError::io(std::filesystem::path path, std::error_code ec) {
  // Only the text of the error code is kept. Callers cannot test the code later, and two errors
  // compare equal when their texts do.
  return HostError(HostErrorKind::Io, std::move(path), ec.message(), {});
}
HostError HostError::io(std::filesystem::path path, std::string message) {
  return HostError(HostErrorKind::Io, std::move(path), std::move(message), {});
}
HostError HostError::yaml(std::filesystem::path path, std::string source) {
  return HostError(HostErrorKind::Yaml, std::move(path), std::move(source), {});
}
HostError HostError::json(std::filesystem::path path, std::string source) {
  return HostError(HostErrorKind::Json, std::move(path), std::move(source), {});
}
HostError HostError::markdown(std::filesystem::path path, std::string reason) {
  return HostError(HostErrorKind::Markdown, std::move(path), std::move(reason), {});
}
HostError HostError::skill(std::string id, std::string reason) {
  // The one variant that fills second_; its path stays empty.
  return HostError(HostErrorKind::Skill, {}, std::move(id), std::move(reason));
}
HostError HostError::hook(std::filesystem::path path, std::string reason) {
  return HostError(HostErrorKind::Hook, std::move(path), std::move(reason), {});
}
HostError HostError::other(std::string message, std::vector<std::string> causes) {
  // Causes are set after construction because the private constructor does not take them.
  HostError e(HostErrorKind::Other, {}, std::move(message), {});
  e.causes_ = std::move(causes);
  return e;
}
HostError HostError::message(HostErrorKind kind, std::string message) {
  // The kind is not checked here. It should be one that message_prefix knows, since a path variant
  // built this way would be displayed with an empty path.
  return HostError(kind, {}, std::move(message), {});
}

std::string HostError::to_string() const {
  switch (kind_) {
    case HostErrorKind::AgentNotFound:
      return fmt::format("agent `{}` not found at {}", first_, display_path(path_));
    case HostErrorKind::Io: return fmt::format("io error at {}: {}", display_path(path_), first_);
    case HostErrorKind::Yaml: return fmt::format("yaml error at {}: {}", display_path(path_), first_);
    case HostErrorKind::Json: return fmt::format("json error at {}: {}", display_path(path_), first_);
    case HostErrorKind::Markdown: return fmt::format("invalid markdown at {}: {}", display_path(path_), first_);
    case HostErrorKind::Skill: return fmt::format("invalid skill `{}`: {}", first_, second_);
    case HostErrorKind::Hook: return fmt::format("invalid hook at {}: {}", display_path(path_), first_);
    // The remaining kinds are a fixed prefix plus the message, for example "eval error: " followed
    // by the text.
    default: return std::string(message_prefix(kind_)) + first_;
  }
}

std::string HostError::debug() const {
  const char* name = kind_name(kind_);
  auto q = [](std::string_view s) { return text::debug_quote(s); };
  // Computed for every kind, although only the variants with a path print it.
  std::string p = q(display_path(path_));
  switch (kind_) {
    case HostErrorKind::AgentNotFound: return fmt::format("{}({}, {})", name, q(first_), p);
    case HostErrorKind::Io:
    case HostErrorKind::Yaml:
    case HostErrorKind::Json: return fmt::format("{} {{ path: {}, source: {} }}", name, p, q(first_));
    case HostErrorKind::Markdown:
    case HostErrorKind::Hook: return fmt::format("{} {{ path: {}, reason: {} }}", name, p, q(first_));
    case HostErrorKind::Skill: return fmt::format("{} {{ id: {}, reason: {} }}", name, q(first_), q(second_));
    case HostErrorKind::Other: {
      std::string chain = q(first_);
      // Causes follow in the order given, outermost first. One message with two causes reads
      // Other(message, caused by first, caused by second), each part quoted.
      for (const auto& c : causes_) chain += ", caused by " + q(c);
      return fmt::format("{}({})", name, chain);
    }
    default: return fmt::format("{}({})", name, q(first_));
  }
}

// The base class is initialised before error_, so the display text is taken while the parameter is
// still intact and only then is it moved.
HostException::HostException(HostError error) : std::runtime_error(error.to_string()), error_(std::move(error)) {}

// Boost's result finds this function by argument-dependent lookup when value() is called on an
// error, so its name, signature and namespace must stay as they are. The source location is
// ignored.
void throw_exception_from_error(const HostError& error, const boost::source_location&) { throw HostException(error); }

}  // namespace kelvo::host
