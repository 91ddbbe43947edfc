// Outside text the speech transport reads: key files, Retry-After values and reply bodies.
// Whatever the bytes, the key is a trimmed non-blank part of the text, a Retry-After value is
// digits only, and a lossy body is valid UTF-8 that keeps every valid byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "stt_remote_core/api_key.hpp"
#include "stt_remote_core/http_status.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string_view key;
  if (stt_remote_core::first_key_line(text, key)) {
    check(!key.empty());
    check(key.data() >= text.data() && key.data() + key.size() <= text.data() + text.size());
    check(key.find('\n') == std::string_view::npos);
    check(text::trim(key) == key || !text::is_valid_utf8(key));
  }

  if (auto secs = stt_remote_core::retry_after_secs(text)) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    check(!digits.empty());
    for (char c : digits) check(c >= '0' && c <= '9');
  }

  const std::string lossy = stt_remote_core::lossy_utf8(text);
  check(text::is_valid_utf8(lossy));
  if (text::is_valid_utf8(text)) check(lossy == text);
  return 0;
}
