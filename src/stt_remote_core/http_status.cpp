/*
 * Turns an unsuccessful HTTP reply into the error that is reported for it. status_failure gets the
 * body's text from error_text, which reads a bounded piece and repairs it with lossy_utf8, then
 * lets status_error choose the kind from the status. Retry-After is not looked up on the response
 * here: its seconds come in as an argument, and only a 429 uses them.
 */
#include "stt_remote_core/http_status.hpp"

#include <limits>

#include "core/text.hpp"

namespace kelvo::stt_remote_core {

std::optional<std::uint64_t> retry_after_secs(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently: 18446744073709551615
    // still passes, while a last digit of 6 gives nothing.
    if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto d = text::decode_utf8(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
      i += d.length;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on at least one byte, or a zero length would loop forever.
      i += d.length > 0 ? d.length : 1;
    }
  }
  return out;
}

Task<std::string> error_text(HttpResponse& response) {
  auto reading = response.read_up_to(kMaxErrorBodyBytes);
  auto body = co_await std::move(reading);
  co_return body ? lossy_utf8(*body) : std::string();
}

Task<stt_core::SttError> status_failure(HttpResponse& response, std::optional<std::uint64_t> retry_after) {
  auto texting = error_text(response);
  std::string text = co_await std::move(texting);
  co_return status_error(response.status(), retry_after, std::move(text));
}

stt_core::SttError status_error(std::uint16_t status, std::optional<std::uint64_t> retry_after, std::string body) {
  if (status == 401 || status == 403) return stt_core::SttError::auth();
  if (status == 429) {
    std::uint64_t ms = 1000;
    if (retry_after) {
      // Saturates: above 18446744073709551 seconds the product would wrap to a short pause.
      ms = *retry_after > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                            : *retry_after * 1000;
    }
    return stt_core::SttError::rate_limited(ms);
  }
  return stt_core::SttError::backend(status, std::move(body));
}

}  // namespace kelvo::stt_remote_core
