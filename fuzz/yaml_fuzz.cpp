// Any byte string as YAML: parsing never crashes or hangs, and whatever reads emits back to
// YAML that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/yaml.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  if (size > 4096) return 0;  // the parser's own speed, not ours, is what larger inputs measure
  std::string_view text(reinterpret_cast<const char*>(data), size);
  yaml::ReadOptions lenient;
  lenient.allow_duplicate_keys = true;
  auto all = yaml::parse_all(text, lenient);
  auto one = yaml::parse(text, lenient);
  auto doc = yaml::parse_document(text, lenient);
  check(static_cast<bool>(one) == static_cast<bool>(doc));
  if (!one) return 0;
  check(json::strict_equal(*one, doc->root()));
  auto emitted = yaml::emit(*one);
  auto back = yaml::parse(emitted, lenient);
  check(static_cast<bool>(back));
  check(json::strict_equal(*one, *back));
  (void)all;
  return 0;
}
