#pragma once
// Where a service's API key comes from, and fetching it right before a request.
//
// A key is resolved each time a request or connection is prepared (so a changed variable or
// key file takes effect on the next request), turned into the one header or query value that
// carries it, and released at once: the holder zeroes its bytes. Every failure is the bare
// SttError::Auth, which names neither the variable nor the file.
#include <cstdint>
#include <string>
#include <string_view>

#include "stt_core/stt_error.hpp"
#include "stt_remote_core/secret.hpp"

namespace kelvo::stt_remote_core {

// The largest key file read: far beyond any key, so a larger one is something else.
inline constexpr std::uint64_t kMaxKeyFileBytes = 64 * 1024;

class ApiKeySource {
 public:
  enum class Kind : unsigned char { Literal, Env, File };

  static ApiKeySource literal(std::string key) { return ApiKeySource(Kind::Literal, std::move(key)); }
  static ApiKeySource env(std::string variable) { return ApiKeySource(Kind::Env, std::move(variable)); }
  static ApiKeySource file(std::string path) { return ApiKeySource(Kind::File, std::move(path)); }

  // The textual form of the factories, by case-sensitive prefix: "env:NAME" gives Env of NAME,
  // "file:PATH" gives File of PATH (either rest may be empty), anything else is the key itself.
  static ApiKeySource parse(std::string_view text);

  ApiKeySource(const ApiKeySource&) = default;
  ApiKeySource(ApiKeySource&&) noexcept = default;
  ApiKeySource& operator=(const ApiKeySource&) = default;
  ApiKeySource& operator=(ApiKeySource&&) noexcept = default;
  // A literal key is zeroed when its source goes.
  ~ApiKeySource();

  Kind kind() const noexcept { return kind_; }
  // The variable name or the path; for a literal, the key itself (never show it).
  const std::string& held() const noexcept { return held_; }

  // Literal: a copy, even when empty. Env: the variable's value unchanged (an empty value is an
  // empty key); unset or not valid UTF-8 is Auth. File: the first line that is not blank once
  // trimmed, trimmed (lines split at line feeds, one carriage return before each line end
  // dropped); an unreadable file, one that is not UTF-8 and one without such a line are Auth,
  // and so is anything but a regular file (a FIFO, a device: never opened so that it could
  // block) and a file past kMaxKeyFileBytes. Never blocks but on the disk itself.
  stt_core::SttResult<SecretString> resolve() const;

 private:
  ApiKeySource(Kind kind, std::string held) : kind_(kind), held_(std::move(held)) {}
  Kind kind_;
  std::string held_;
};

// The key-file rule alone: the first non-blank line of `text`, trimmed, or nothing.
bool first_key_line(std::string_view text, std::string_view& out);

}  // namespace kelvo::stt_remote_core
