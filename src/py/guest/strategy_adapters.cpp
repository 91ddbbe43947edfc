/*
 * Lets Python objects serve as instruction, skill, memory and persona strategies. Most methods
 * hand the guest a dict of the agent context and one of the token budget, await the answer, and
 * read it from JSON into native structs. Failures become strategy errors naming the component and
 * key. Optional fields with a wrong type fall back to defaults, while a wrong outer shape fails
 * the call. The functions at the end look a target up by key and build the matching adapter around
 * it.
 */
#include "py/guest/strategy_adapters.hpp"

#include <fmt/format.h>

#include <limits>

#include "py/frame/error.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/guest/views.hpp"

namespace kelvo::py::guest {
namespace {

// Reads an integer without ever wrapping: too large clamps to the maximum of T, while negative,
// non-integer or missing gives the fallback. For an 8-bit T with fallback 5, 300 gives 255, -1
// gives 5 and 7.0 gives 5.
template <class T>
T read_unsigned_or(const json::Value& obj, const char* name, T fallback) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) {
    std::uint64_t v = it->get<std::uint64_t>();
    return v > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(v);
  }
  std::int64_t v = it->get<std::int64_t>();
  // Must come before the cast below: as an unsigned number -1 would be huge and clamp to the
  // maximum instead of giving the fallback.
  if (v < 0) return fallback;
  return static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max()
                                                                         : static_cast<T>(v);
}

std::string string_or_empty(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// For answers that arrived with the wrong shape, where there is no Python exception to keep.
AgentError failure(const char* component, const std::string& key, const std::string& text) {
  return AgentError::strategy(fmt::format("guest {} {}: {}", component, key, text));
}

// A failed guest call, keeping the Python exception as the error's origin.
AgentError failure(const char* component, const std::string& key, const GuestError& error) {
  return error.to_error(ErrorKind::Strategy, fmt::format("guest {} {}: {}", component, key, error.protocol_text()));
}

// The context and budget dicts, built under the GIL.
auto context_and_budget(const AgentContext& context, const TokenBudget& budget) {
  // Captures by reference, so context and budget must outlive the awaited call; they belong to
  // whoever awaits the strategy method. The adapters here only read the budget and never charge
  // it.
  return [&context, &budget] {
    return std::vector<Ref>{agent_context_to_py(context), budget_to_py(budget.remaining, budget.reserved)};
  };
}

// The target is looked up once and kept in the adapter, so registering the key again later does
// not change adapters already built. The KeyError shows what instead of the kind: a missing skill
// key x reads "no skill strategy registered with key x".
template <class Adapter>
std::shared_ptr<Adapter> resolve_kind(const char* kind, const char* what, const std::string& key) {
  auto target = lookup_guest_factory(kind, key);
  // raise throws, so target holds a value when it is dereferenced below. It sets a Python error,
  // which needs the GIL.
  if (!target) raise(PyExc_KeyError, fmt::format("no {} registered with key {}", what, key));
  return std::make_shared<Adapter>(key, std::move(*target));
}

}  // namespace

std::uint32_t read_u32_or(const json::Value& obj, const char* name, std::uint32_t fallback) {
  return read_unsigned_or<std::uint32_t>(obj, name, fallback);
}
std::uint8_t read_u8_or(const json::Value& obj, const char* name, std::uint8_t fallback) {
  return read_unsigned_or<std::uint8_t>(obj, name, fallback);
}

Task<Result<strategy::RenderedInstructions>> GuestInstructionAdapter::resolve(const AgentContext& context,
                                                                         TokenBudget& budget) {
  GuestResult r = co_await invoke_guest(target_, "render", context_and_budget(context, budget));
  if (!r) co_return failure("instruction", key_, r.error());
  const json::Value& v = *r;
  if (!v.is_object()) co_return failure("instruction", key_, "expected object, got " + json::dump(v));
  // Both fields are optional: an empty object gives an empty prompt with 0 estimated tokens.
  co_return strategy::RenderedInstructions{string_or_empty(v, "system_prompt"), read_u32_or(v, "estimated_tokens", 0)};
}

Task<Result<std::vector<strategy::SkillRef>>> GuestSkillStrategyAdapter::applicable(const AgentContext& context,
                                                                                TokenBudget& budget) {
  GuestResult r = co_await invoke_guest(target_, "applicable", context_and_budget(context, budget));
  if (!r) co_return failure("skill", key_, r.error());
  const json::Value& v = *r;
  if (!v.is_array()) co_return failure("skill", key_, "expected array, got " + json::dump(v));
  std::vector<strategy::SkillRef> skills;
  for (const json::Value& e : v) {
    if (!e.is_object()) co_return failure("skill", key_, "expected skill ref object, got " + json::dump(e));
    auto id = e.find("id");
    // The id is the one required field. A ref holding only an id gets an empty name and priority
    // 5, but a ref without one fails the whole answer, including the refs already read.
    if (id == e.end() || !id->is_string()) co_return failure("skill", key_, "skill ref missing id");
    skills.push_back(strategy::SkillRef{id->get<std::string>(), string_or_empty(e, "name"), read_u8_or(e, "priority", 5)});
  }
  co_return skills;
}

// More lenient than the skill reader: only a non-array answer or a non-object element fails. An
// element {} becomes a chunk with empty texts, score 0 and 0 tokens.
Task<Result<std::vector<MemoryChunk>>> GuestMemoryStrategyAdapter::retrieve(const AgentContext& context,
                                                                           TokenBudget& budget) {
  GuestResult r = co_await invoke_guest(target_, "retrieve", context_and_budget(context, budget));
  if (!r) co_return failure("memory", key_, r.error());
  const json::Value& v = *r;
  if (!v.is_array()) co_return failure("memory", key_, "expected array, got " + json::dump(v));
  std::vector<MemoryChunk> chunks;
  for (const json::Value& e : v) {
    if (!e.is_object()) co_return failure("memory", key_, "expected chunk object, got " + json::dump(e));
    MemoryChunk c;
    c.source_id = string_or_empty(e, "source_id");
    c.text = string_or_empty(e, "text");
    auto score = e.find("score");
    // Accepts integers as well as floats, so a score of 1 reads as 1.0; a numeric string such as
    // "0.9" is no number and gives 0.
    c.score = (score != e.end() && score->is_number()) ? static_cast<float>(score->get<double>()) : 0.0f;
    c.estimated_tokens = read_u32_or(e, "estimated_tokens", 0);
    chunks.push_back(std::move(c));
  }
  co_return chunks;
}

Task<Result<void>> GuestMemoryStrategyAdapter::store(MemoryItem item) {
  GuestResult r = co_await invoke_guest(target_, "store", [&item] { return std::vector<Ref>{store_item_to_py(item)}; });
  // Only failure matters here; whatever the guest returned on success is dropped.
  if (!r) co_return failure("memory", key_, r.error());
  co_return Result<void>{};
}

Task<Result<persona::RenderedPersona>> GuestPersonaAdapter::resolve(const AgentContext& context, TokenBudget& budget) {
  GuestResult r = co_await invoke_guest(target_, "resolve", context_and_budget(context, budget));
  if (!r) co_return failure("persona", key_, r.error());
  // Unlike the field-by-field readers above, this leaves the checking to the record reader, whose
  // error text goes into the failure.
  auto persona = record::read<persona::RenderedPersona>(*r);
  if (!persona) co_return failure("persona", key_, "invalid RenderedPersona shape: " + persona.error().to_string());
  co_return std::move(*persona);
}

// The kind string here and in the functions below must match the one used at registration exactly,
// because the lookup compares it whole.
std::shared_ptr<GuestInstructionAdapter> guest_instruction_for_key(const std::string& key) {
  return resolve_kind<GuestInstructionAdapter>("strategy:instruction", "instruction strategy", key);
}
std::shared_ptr<GuestSkillStrategyAdapter> guest_skill_strategy_for_key(const std::string& key) {
  return resolve_kind<GuestSkillStrategyAdapter>("strategy:skill", "skill strategy", key);
}
std::shared_ptr<GuestMemoryStrategyAdapter> guest_memory_strategy_for_key(const std::string& key) {
  return resolve_kind<GuestMemoryStrategyAdapter>("strategy:memory", "memory strategy", key);
}
std::shared_ptr<GuestPersonaAdapter> guest_persona_for_key(const std::string& key) {
  // This kind has no "strategy:" prefix, unlike the three above.
  return resolve_kind<GuestPersonaAdapter>("persona", "persona", key);
}

}  // namespace kelvo::py::guest
