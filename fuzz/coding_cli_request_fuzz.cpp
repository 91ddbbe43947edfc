// Reads coding-CLI requests from arbitrary JSON text; any outcome is fine as long as nothing
// crashes and a refusal has a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coding_cli_core/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kelvo::json::parse(text);
  if (!value) return 0;
  auto request = kelvo::coding_cli::read_request(*value);
  if (!request && request.error().message.empty()) std::abort();
  return 0;
}
