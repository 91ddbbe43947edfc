// Any byte string as the JSON of a sandbox request: an execution request, or the backend
// selection of a workspace configuration. Reading never crashes or hangs; a selection that
// reads writes back as JSON that reads to the same selection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "core/record.hpp"
#include "sandbox_core/request.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo;
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;

  if (auto req = sandbox::read_exec_request(*value)) {
    check(sandbox::language_text(req->language).size() >= 2);
  }
  if (auto sel = record::read<sandbox::SandboxBackendSel>(*value)) {
    auto again = record::read<sandbox::SandboxBackendSel>(sandbox::backend_sel_to_json(*sel));
    check(again && *again == *sel);
  }
  (void)record::read<sandbox::SandboxProfile>(*value);
  return 0;
}
