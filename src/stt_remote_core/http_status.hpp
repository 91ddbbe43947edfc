#pragma once
// How every remote runtime reads an unsuccessful reply: 401 and 403 are Auth, 429 RateLimited
// (the Retry-After seconds × 1000 where the runtime reads that header, else 1000 ms), anything
// else Backend with the status and the body as text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "stt_core/stt_error.hpp"
#include "stt_remote_core/http_client.hpp"

namespace kelvo::stt_remote_core {

// A Retry-After value as whole seconds: printable ASCII holding an unsigned decimal integer,
// optionally after '+'. An HTTP date, or anything else, gives nothing.
std::optional<std::uint64_t> retry_after_secs(std::string_view value);

// The body as text, with byte sequences that are not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The body of an unsuccessful reply as the text of its message: its first kMaxErrorBodyBytes
// (the rest is never fetched, and the connection is dropped), through lossy_utf8; empty when
// it cannot be read.
Task<std::string> error_text(HttpResponse& response);

// The error for an unsuccessful `status`. `retry_after` is the header's seconds, when the
// runtime reads the header and it was usable.
stt_core::SttError status_error(std::uint16_t status, std::optional<std::uint64_t> retry_after, std::string body);

// The error for an unsuccessful reply: its status with the text of its body (error_text).
Task<stt_core::SttError> status_failure(HttpResponse& response, std::optional<std::uint64_t> retry_after);

}  // namespace kelvo::stt_remote_core
