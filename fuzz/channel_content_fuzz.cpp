// Reads message content (the body of channel messages, also what an agent's output may carry
// as its reply) from arbitrary JSON text. Whatever reads must write back to the same content,
// and its plain text, summary and debug form must hold their shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channel_core/message.hpp"
#include "core/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvo::channel_core::MessageContent;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = kelvo::record::read_text<MessageContent>(text);
  if (!read) {
    check(!read.error().message.empty());
    return 0;
  }
  const MessageContent& content = *read;
  auto back = MessageContent::from_json(content.to_json());
  check(back && *back == content);

  const std::string plain = content.as_text();
  const std::string summary = content.summary();
  if (plain.size() > 80) {
    check(summary.size() >= 3 && summary.compare(summary.size() - 3, 3, "...") == 0);
    check(kelvo::text::char_count(summary) <= 80);
  } else if (!plain.empty()) {
    check(summary == plain);
  }
  check(!content.debug().empty());
  (void)kelvo::channel_core::ensure_content_supported(content, kelvo::channel_core::Capabilities::text_only());
  return 0;
}
