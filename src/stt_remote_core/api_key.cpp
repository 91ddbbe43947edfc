/*
 * Turns a configured key source into the key itself. parse picks the kind from a prefix, and
 * resolve then uses the literal, reads the environment or reads a file, whose content
 * first_key_line reduces to one line. Nothing fetched is stored in the source, so each resolve
 * looks again.
 */
#include "stt_remote_core/api_key.hpp"

#include <cstdlib>

#include "core/file.hpp"
#include "core/text.hpp"

namespace kelvo::stt_remote_core {

using stt_core::SttError;

ApiKeySource ApiKeySource::parse(std::string_view text) {
  // substr clamps its length, so text shorter than the prefix simply fails to match. "env:STT_KEY"
  // yields the variable STT_KEY, while "ENV:STT_KEY" is taken as a literal.
  if (text.substr(0, 4) == "env:") return env(std::string(text.substr(4)));
  if (text.substr(0, 5) == "file:") return file(std::string(text.substr(5)));
  return literal(std::string(text));
}

ApiKeySource::~ApiKeySource() {
  // The other kinds hold a variable name or a path, not a key.
  if (kind_ == Kind::Literal) secure_zero(held_.data(), held_.size());
}


// On success `out` views into `text`, so it is valid only as long as those bytes are; on failure
// it is left untouched.
bool first_key_line(std::string_view text, std::string_view& out) {
  std::size_t pos = 0;
  // The bound includes the end, so empty text, or what follows a final line feed, counts as one
  // last empty line before the loop breaks.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) {
      out = trimmed;
      return true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

stt_core::SttResult<SecretString> ApiKeySource::resolve() const {
  switch (kind_) {
    case Kind::Literal: return SecretString(held_);
    case Kind::Env: {
      // A variable name cannot contain '=', and an embedded zero byte would cut c_str() short and
      // look up a different variable.
      if (held_.empty() || held_.find('=') != std::string::npos || held_.find('\0') != std::string::npos) return SttError::auth();
      const char* value = std::getenv(held_.c_str());
      if (value == nullptr) return SttError::auth();
      std::string_view v(value);
      if (!text::is_valid_utf8(v)) return SttError::auth();
      return SecretString(v);
    }
    case Kind::File: {
      // Only a regular file of modest size: a FIFO or a device would block the open or never
      // end, and this runs on whatever thread prepares the request (the caller's, too).
      auto content = kelvo::file::read_regular(held_, kMaxKeyFileBytes);
      if (!content) return SttError::auth();
      stt_core::SttResult<SecretString> out = SttError::auth();
      std::string_view line;
      // `line` points into the content, so the secret is built before the bytes are zeroed. A
      // rejected file takes the same path and is zeroed too.
      if (text::is_valid_utf8(*content) && first_key_line(*content, line)) out = SecretString(line);
      secure_zero(content->data(), content->size());
      return out;
    }
  }
  return SttError::auth();
}

}  // namespace kelvo::stt_remote_core
