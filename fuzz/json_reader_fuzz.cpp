// Any byte string: the reader either fails with a positioned message or gives a value whose
// compact and pretty texts read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = parse(text);
  auto doc = parse_document(text);
  check(static_cast<bool>(r) == static_cast<bool>(doc));
  if (!r) {
    check(!r.error().message.empty());
    check(r.error().line >= 1);
    check(r.error().to_string() == doc.error().to_string());
    return 0;
  }
  check(strict_equal(*r, doc->root()));
  check(doc->source().find(doc->root()) != nullptr);
  auto compact = parse(dump(*r));
  check(compact && strict_equal(*r, *compact));
  auto pretty = parse(dump_pretty(*r));
  check(pretty && strict_equal(*r, *pretty));
  ReadOptions strict;
  strict.allow_duplicate_keys = false;
  auto no_dups = parse(text, strict);
  if (no_dups) check(strict_equal(*r, *no_dups));
  return 0;
}
