// Feeds the input to the streaming partial-JSON parser in chunks chosen by its first byte and
// checks every answer against the one-shot reading of the prefix fed so far; also runs the
// line- and tag-oriented output parsers over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parser/code_fence.hpp"
#include "parser/output_parsers.hpp"
#include "parser/partial_json.hpp"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  parser::StreamingPartialJsonParser stream;
  for (std::size_t at = 0; at < text.size(); at += step) {
    auto got = stream.feed(text.substr(at, step)).value();
    auto expected = parser::parse_partial_json(text.substr(0, std::min(text.size(), at + step)));
    if (static_cast<bool>(got) != expected.has_value()) std::abort();
    if (got && !json::strict_equal(*got, *expected)) std::abort();
  }
  auto final_value = stream.finish();
  if (final_value.has_value() != parser::parse_partial_json(text).has_value()) std::abort();

  (void)parser::XmlParser::read(text);
  (void)parser::YamlParser::read(text);
  (void)parser::CommaListParser::read(text);
  (void)parser::strip_code_fence(text);
  (void)parser::EnumParser({"yes", "No"}).read(text);
  return 0;
}
