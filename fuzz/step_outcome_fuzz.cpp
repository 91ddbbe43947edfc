// Reads arbitrary JSON text as a harness step outcome in its three forms, and the raw bytes
// as a termination key; any outcome is fine as long as nothing crashes and results are sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "harness/step_outcome.hpp"
#include "harness/termination_key.hpp"

namespace {

void check_label(const kelvo::harness::StepOutcome& outcome) {
  // Every reading yields a label; the lenient one and the kind form default to "step".
  std::visit([](const auto& step) { (void)step.label.size(); }, outcome);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto key = kelvo::harness::iteration_cap_from_key(text);
  if (key && *key && !text.starts_with("iteration_cap")) std::abort();
  if (!key && key.error().empty()) std::abort();

  auto value = kelvo::json::parse(text);
  if (!value) return 0;
  if (auto r = kelvo::harness::read_step_outcome(*value)) {
    check_label(*r);
    // Whatever the record form accepts, the kind form accepts as the same outcome unless the
    // object carries a string "kind" beside its variant (impossible: it has one key).
    auto g = kelvo::harness::read_guest_step_outcome(*value);
    if (!g || !(*g == *r)) std::abort();
  } else if (r.error().message.empty()) {
    std::abort();
  }
  if (auto g = kelvo::harness::read_guest_step_outcome(*value); !g && g.error().message.empty()) std::abort();
  check_label(kelvo::harness::read_lenient_step_outcome(*value));
  return 0;
}
