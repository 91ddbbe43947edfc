// The `core` submodule: identifiers, budgets, memory records, token usage, finish reasons.
#include <fmt/format.h>

#include "core/budget.hpp"
#include "core/format.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/memory_item.hpp"
#include "core/time.hpp"
#include "core/usage.hpp"
#include "py/builders.hpp"
#include "py/core_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"

namespace kelvo::py {
namespace {

using CallArgs = PyObject* const*;

// Wraps the native identifiers, budgets, memory records, token counts and finish reasons as Python
// classes. For each class, free functions parse arguments through Args, build or borrow the native
// value and convert results back; its ClassTraits spec ties them to Python names and slots, and
// build_core registers the class. Budgets are the values changed in place, under a mutable borrow,
// and a refused spend becomes a Python exception. Identifiers, memory kinds and finish reasons are
// read through unchecked_value, the other classes through Borrowed.
Ref none() { return Ref::borrow(Py_None); }

// ---------------------------------------------------------------------------------------
// Identifiers

constexpr Param kValueParam[] = {{"value"}};

// Shared constructor for the identifier classes. data() passes on a bare pointer without a length,
// so the type name must be null-terminated. The type argument is the one Python is constructing
// and is handed on to new_instance_of.
template <class Id>
PyObject* id_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a(Id::type_name().data(), kValueParam, args, kwargs);
  return new_instance_of(type, Id(a.get<std::string>(0)));
}
template <class Id>
Ref id_value(PyObject* self) {
  return to_py_str(unchecked_value<Id>(self).value());
}
template <class Id>
Ref id_repr(PyObject* self) {
  return to_py_str(unchecked_value<Id>(self).debug());
}
// Hashes the text alone, so identifiers of two classes with the same text share a hash and
// equality has to tell them apart. CPython reads -1 from a hash slot as an error, which is why the
// raw hash goes through python_hash_adjust before the cast.
template <class Id>
Py_hash_t id_hash(PyObject* self) {
  return static_cast<Py_hash_t>(hash::python_hash_adjust(hash::str_hash(unchecked_value<Id>(self).value())));
}
// Registered as a static method, so the first argument carries no instance and is ignored. The
// empty parameter table means the call takes no arguments.
template <class Id>
Ref id_generate(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("generate", {}, args, nargs, kwnames);
  return new_instance(Id::generate());
}

}  // namespace

// One spec serves the whole identifier family, with the tag supplying the Python name. str()
// reuses the function behind the value getter and gives the plain text, while repr() gives the
// debug form.
template <class Tag>
ClassSpec ClassTraits<Id<Tag>>::spec() {
  using T = Id<Tag>;
  ClassSpec s;
  s.name = Tag::name.data();
  s.submodule = "core";
  s.text_signature = "(value)";
  s.methods = {static_method<id_generate<T>>("generate", "()")};
  s.getters = {getter<id_value<T>>("value")};
  // CPython slots are plain C function pointers, whereas most of these functions return Ref. The
  // trampolines take the function as a template argument and supply the pointer that the slot
  // needs.
  s.slots = {{Py_tp_new, slot(&new_trampoline<id_new<T>>)},
             {Py_tp_repr, slot(&unary_trampoline<id_repr<T>>)},
             {Py_tp_str, slot(&unary_trampoline<id_value<T>>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<T>>)},
             {Py_tp_hash, slot(&hash_trampoline<id_hash<T>>)}};
  return s;
}

// The spec template is defined in this source file, so other translation units can link to it only
// through these explicit instantiations. A new identifier class needs a line here and an add_class
// call in build_core.
template struct ClassTraits<AgentId>;
template struct ClassTraits<TeamId>;
template struct ClassTraits<DepartmentId>;
template struct ClassTraits<OrgId>;
template struct ClassTraits<WorkflowId>;
template struct ClassTraits<HarnessId>;
template struct ClassTraits<ToolId>;
template struct ClassTraits<ToolSetId>;
template struct ClassTraits<SkillId>;
template struct ClassTraits<PersonaId>;
template struct ClassTraits<RunId>;

namespace {

// ---------------------------------------------------------------------------------------
// Budgets: a spend that does not fit raises BudgetExhausted with the class's fixed text.

void spend_or_raise(const Result<void>& r, const char* message) {
  if (!r) raise_exc(Exc::BudgetExhausted, message);
}

// These tables hold the Python keyword names, and a.get(i) refers to them by position. Keep them
// in step with the signature strings in the specs: the time budget, for one, is built with
// milliseconds but spent with ms.
constexpr Param kTotalParam[] = {{"total"}};
constexpr Param kNParam[] = {{"n"}};
constexpr Param kMsParam[] = {{"milliseconds"}};
constexpr Param kConsumeMsParam[] = {{"ms"}};
constexpr Param kUsdParam[] = {{"usd"}};
constexpr Param kMicroParam[] = {{"micro"}};

PyObject* token_budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("TokenBudget", kTotalParam, args, kwargs);
  return new_instance_of(type, TokenBudget(a.get<std::uint32_t>(0)));
}
Ref token_budget_remaining(PyObject* self) { return to_py(Borrowed<TokenBudget>(self)->remaining); }
Ref token_budget_reserved(PyObject* self) { return to_py(Borrowed<TokenBudget>(self)->reserved); }
Ref token_budget_consume(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TokenBudget.consume", kNParam, args, nargs, kwnames);
  // The argument is converted before the budget is borrowed, so a bad value fails with the budget
  // untouched and no borrow is held during conversion. The other spending methods keep the same
  // order.
  auto n = a.get<std::uint32_t>(0);
  BorrowedMut<TokenBudget> b(self);
  spend_or_raise(b->consume(n), "token budget exceeded");
  return none();
}
Ref token_budget_reserve(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TokenBudget.reserve", kNParam, args, nargs, kwnames);
  auto n = a.get<std::uint32_t>(0);
  BorrowedMut<TokenBudget> b(self);
  spend_or_raise(b->reserve(n), "token budget exceeded");
  return none();
}
Ref token_budget_release(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TokenBudget.release", kNParam, args, nargs, kwnames);
  auto n = a.get<std::uint32_t>(0);
  BorrowedMut<TokenBudget> b(self);
  // Unlike consume and reserve, nothing is checked here, so this wrapper does not raise
  // BudgetExhausted.
  b->release(n);
  return none();
}
// Returns n new budgets, each with an equal whole share of the remaining tokens. With 100
// remaining and n = 3, each gets 33 and the leftover token goes to none of them. With 2 remaining
// and n = 5, each gets 0. The budget being split is only read, so its own counts do not change.
Ref token_budget_split(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TokenBudget.split", kNParam, args, nargs, kwnames);
  auto n = a.get<std::uint32_t>(0);
  std::uint32_t share;
  {
    // The inner block ends the borrow before the list and the new budget objects are allocated.
    Borrowed<TokenBudget> b(self);
    // The zero test prevents a division by zero. For n = 0 the share goes unused, because the loop
    // does not run and the result is an empty list.
    share = n == 0 ? 0 : b->remaining / n;
  }
  // Built one by one rather than through a native vector of n budgets. A count whose list
  // and budgets cannot all fit is refused before any is made: made one by one, they would
  // take what memory there is before the last one failed.
  const auto* budget_type = reinterpret_cast<PyTypeObject*>(type_object<TokenBudget>());
  // The cost per element is one list slot plus one budget object. If a pointer takes 8 bytes and
  // the object 32, n = 1000 asks for room for 40,000 bytes.
  a.require_room(0, n, sizeof(PyObject*) + static_cast<std::size_t>(budget_type->tp_basicsize));
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::uint32_t i = 0; i < n; ++i) {
    // The list takes over the reference given up by release(). If a later allocation throws,
    // dropping the list also frees the budgets already stored in it.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(TokenBudget(share)).release());
  }
  return list;
}
Ref token_budget_repr(PyObject* self) {
  Borrowed<TokenBudget> b(self);
  return to_py_str(fmt::format("TokenBudget(remaining={}, reserved={})", b->remaining, b->reserved));
}

PyObject* time_budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("TimeBudget", kMsParam, args, kwargs);
  // Milliseconds are 64-bit here, while token and iteration counts are 32-bit.
  return new_instance_of(type, TimeBudget(a.get<std::uint64_t>(0)));
}
Ref time_budget_remaining(PyObject* self) { return to_py(Borrowed<TimeBudget>(self)->remaining_ms); }
Ref time_budget_consume(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TimeBudget.consume_ms", kConsumeMsParam, args, nargs, kwnames);
  auto ms = a.get<std::uint64_t>(0);
  BorrowedMut<TimeBudget> b(self);
  spend_or_raise(b->consume_ms(ms), "time budget exceeded");
  return none();
}
Ref time_budget_repr(PyObject* self) {
  return to_py_str(fmt::format("TimeBudget(remaining_ms={})", Borrowed<TimeBudget>(self)->remaining_ms));
}

PyObject* money_budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("MoneyBudget", kUsdParam, args, kwargs);
  // Dollars come in as a double, but the balance is kept in micro-USD. Spending uses that smaller
  // unit directly: 0.25 USD is consume_micro(250000).
  return new_instance_of(type, MoneyBudget::from_usd(a.get<double>(0)));
}
Ref money_budget_micro(PyObject* self) { return to_py(Borrowed<MoneyBudget>(self)->remaining_micro_usd); }
Ref money_budget_usd(PyObject* self) { return to_py(Borrowed<MoneyBudget>(self)->remaining_usd()); }
Ref money_budget_consume(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("MoneyBudget.consume_micro", kMicroParam, args, nargs, kwnames);
  auto micro = a.get<std::uint64_t>(0);
  BorrowedMut<MoneyBudget> b(self);
  spend_or_raise(b->consume_micro(micro), "money budget exceeded");
  return none();
}
// Six decimals are enough to show a single micro-USD, 0.000001.
Ref money_budget_repr(PyObject* self) {
  return to_py_str(
      fmt::format("MoneyBudget(remaining_usd={})", text::fixed_f64(Borrowed<MoneyBudget>(self)->remaining_usd(), 6)));
}

PyObject* iteration_budget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("IterationBudget", kNParam, args, kwargs);
  return new_instance_of(type, IterationBudget(a.get<std::uint32_t>(0)));
}
Ref iteration_budget_remaining(PyObject* self) { return to_py(Borrowed<IterationBudget>(self)->remaining); }
// Takes no amount: each call asks the native budget for exactly one iteration.
Ref iteration_budget_consume(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("IterationBudget.consume_one", {}, args, nargs, kwnames);
  BorrowedMut<IterationBudget> b(self);
  spend_or_raise(b->consume_one(), "iteration budget exceeded");
  return none();
}
Ref iteration_budget_repr(PyObject* self) {
  return to_py_str(fmt::format("IterationBudget(remaining={})", Borrowed<IterationBudget>(self)->remaining));
}

// ---------------------------------------------------------------------------------------
// Memory records

constexpr Param kNameParam[] = {{"name"}};

PyObject* memory_kind_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("MemoryKind", kNameParam, args, kwargs);
  // The name is kept in a local because the error message quotes it after parsing has failed. The
  // dereference of kind below is valid only once the failed case has left through raise.
  std::string name = a.get<std::string>(0);
  auto kind = parse_memory_kind(name);
  if (!kind) raise(PyExc_ValueError, "unknown memory kind: " + text::debug_quote(name));
  return new_instance_of(type, *kind);
}
// The kind is a template argument, so each variant has its own function to register as a static
// method. The name given to Args comes from the same lookup as the name getter.
template <MemoryKind K>
Ref memory_kind_make(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(memory_kind_name(K).data(), {}, args, nargs, kwnames);
  return new_instance(K);
}
Ref memory_kind_name_get(PyObject* self) { return to_py_str(memory_kind_name(unchecked_value<MemoryKind>(self))); }
Ref memory_kind_repr(PyObject* self) {
  return to_py_str(fmt::format("MemoryKind({})", text::debug_quote(memory_kind_name(unchecked_value<MemoryKind>(self)))));
}

constexpr Param kIdParam[] = {{"id"}};
// The Id type picks the scope: the same text wrapped as AgentId or as TeamId selects a different
// kind of namespace.
template <class Id>
Ref namespace_make(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("MemoryNamespace", kIdParam, args, nargs, kwnames);
  return new_instance(MemoryNamespace(Id(a.get<std::string>(0))));
}
Ref namespace_scope(PyObject* self) { return to_py_str(Borrowed<MemoryNamespace>(self)->scope_name()); }
Ref namespace_id(PyObject* self) { return to_py_str(Borrowed<MemoryNamespace>(self)->id()); }
Ref namespace_repr(PyObject* self) {
  Borrowed<MemoryNamespace> ns(self);
  return to_py_str(fmt::format("MemoryNamespace({}={})", ns->scope_name(), text::debug_quote(ns->id())));
}

// Positions in this table are the indexes used in memory_item_new, so reordering entries means
// changing the indexes there too.
constexpr Param kMemoryItemParams[] = {{"id"}, {"kind"}, {"namespace"}, {"payload"}, opt("timestamp_ms"), opt("tags")};


PyObject* memory_item_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("MemoryItem", kMemoryItemParams, args, kwargs);
  MemoryItem item;
  item.id = a.get<std::string>(0);
  // Kind and namespace are taken as wrapped objects. A plain string such as "semantic" is not
  // parsed here; the caller builds the MemoryKind first.
  item.kind = a.instance<MemoryKind>(1);
  item.namespace_ = a.instance<MemoryNamespace>(2);
  std::optional<std::int64_t> ts = a.get_opt<std::int64_t>(4);
  if (!a.none(5)) item.tags = a.get<std::vector<std::string>>(5);
  // The payload is converted after the other arguments, so a bad timestamp or tag list is refused
  // before the JSON work starts.
  item.payload = py_to_json(a[3]);
  // Tests whether a timestamp was given, not its value, so an explicit 0 is kept. The clock is
  // read only when none was given, after the payload has been converted.
  item.timestamp_ms = ts ? *ts : static_cast<std::int64_t>(time::now_ms());
  return new_instance_of(type, std::move(item));
}
Ref memory_item_id(PyObject* self) { return to_py_str(Borrowed<MemoryItem>(self)->id); }
Ref memory_item_kind(PyObject* self) { return new_instance(Borrowed<MemoryItem>(self)->kind); }
Ref memory_item_namespace(PyObject* self) {
  // Copying first ends the borrow of the item before a new Python object is allocated for the
  // namespace.
  MemoryNamespace ns = Borrowed<MemoryItem>(self)->namespace_;
  return new_instance(std::move(ns));
}
// The payload is converted anew on each read, from a copy. Changing the returned object therefore
// leaves the item as it was.
Ref memory_item_payload(PyObject* self) {
  json::Value payload = Borrowed<MemoryItem>(self)->payload;  // json.loads may run Python code
  return json_to_py(payload);
}
Ref memory_item_timestamp(PyObject* self) { return to_py(Borrowed<MemoryItem>(self)->timestamp_ms); }
Ref memory_item_tags(PyObject* self) { return to_py(Borrowed<MemoryItem>(self)->tags); }
// Payload and tags are left out of this text, so two items that differ only there look the same.
Ref memory_item_repr(PyObject* self) {
  Borrowed<MemoryItem> item(self);
  return to_py_str(fmt::format("MemoryItem(id={}, kind={}, ns_scope={}, ts={})", text::debug_quote(item->id),
                               text::debug_quote(memory_kind_name(item->kind)),
                               text::debug_quote(item->namespace_.scope_name()), item->timestamp_ms));
}

constexpr Param kMemoryChunkParams[] = {{"source_id"}, {"text"}, {"score"}, {"estimated_tokens"}};
PyObject* memory_chunk_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("MemoryChunk", kMemoryChunkParams, args, kwargs);
  MemoryChunk c;
  c.source_id = a.get<std::string>(0);
  c.text = a.get<std::string>(1);
  // The score is stored in single precision and widened again by the getter. A score of 0.1 reads
  // back as 0.10000000149011612, so compare scores with a tolerance.
  c.score = static_cast<float>(a.get<double>(2));
  c.estimated_tokens = a.get<std::uint32_t>(3);
  return new_instance_of(type, std::move(c));
}
Ref memory_chunk_source(PyObject* self) { return to_py_str(Borrowed<MemoryChunk>(self)->source_id); }
Ref memory_chunk_text(PyObject* self) { return to_py_str(Borrowed<MemoryChunk>(self)->text); }
Ref memory_chunk_score(PyObject* self) { return to_py(static_cast<double>(Borrowed<MemoryChunk>(self)->score)); }
Ref memory_chunk_tokens(PyObject* self) { return to_py(Borrowed<MemoryChunk>(self)->estimated_tokens); }
Ref memory_chunk_repr(PyObject* self) {
  Borrowed<MemoryChunk> c(self);
  return to_py_str(fmt::format("MemoryChunk(source_id={}, score={}, est_tokens={})", text::debug_quote(c->source_id),
                               text::fixed_f32(c->score, 3), c->estimated_tokens));
}

// ---------------------------------------------------------------------------------------
// Token usage and finish reasons

constexpr Param kUsageParams[] = {opt("input_tokens"), opt("output_tokens"), opt("reasoning_tokens"),
                                  opt("cached_tokens")};
PyObject* usage_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("TokenUsage", kUsageParams, args, kwargs);
  // A count left out is 0; None is refused like any other non-integer.
  auto count = [&](std::size_t i) { return a.given(i) ? a.get<std::uint32_t>(i) : 0u; };
  TokenUsage u;
  u.input_tokens = count(0);
  u.output_tokens = count(1);
  u.reasoning_tokens = count(2);
  u.cached_tokens = count(3);
  return new_instance_of(type, u);
}
Ref usage_input(PyObject* self) { return to_py(Borrowed<TokenUsage>(self)->input_tokens); }
Ref usage_output(PyObject* self) { return to_py(Borrowed<TokenUsage>(self)->output_tokens); }
Ref usage_reasoning(PyObject* self) { return to_py(Borrowed<TokenUsage>(self)->reasoning_tokens); }
Ref usage_cached(PyObject* self) { return to_py(Borrowed<TokenUsage>(self)->cached_tokens); }
// Adds input and output only; reasoning and cached counts are not included. Widening the first
// operand makes the whole sum 64-bit: 4,000,000,000 + 1,000,000,000 gives 5,000,000,000, where 32
// bits would wrap to 705,032,704.
Ref usage_total(PyObject* self) {
  Borrowed<TokenUsage> u(self);
  // Summed in 64 bits: Python ints don't wrap.
  return to_py(static_cast<std::uint64_t>(u->input_tokens) + u->output_tokens);
}
Ref usage_repr(PyObject* self) {
  Borrowed<TokenUsage> u(self);
  return to_py_str(fmt::format("TokenUsage(input={}, output={}, reasoning={}, cached={})", u->input_tokens,
                               u->output_tokens, u->reasoning_tokens, u->cached_tokens));
}

PyObject* finish_reason_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("FinishReason", kNameParam, args, kwargs);
  std::string name = a.get<std::string>(0);
  // Follows the same pattern as memory_kind_new: an unknown name becomes a ValueError that quotes
  // the input, and only a parsed reason reaches the dereference.
  auto reason = parse_finish_reason(name);
  if (!reason) raise(PyExc_ValueError, "unknown finish reason: " + text::debug_quote(name));
  return new_instance_of(type, *reason);
}
Ref finish_reason_name_get(PyObject* self) {
  return to_py_str(finish_reason_name(unchecked_value<FinishReason>(self)));
}
Ref finish_reason_repr(PyObject* self) {
  return to_py_str(
      fmt::format("FinishReason({})", text::debug_quote(finish_reason_name(unchecked_value<FinishReason>(self)))));
}
// Hashes the reason's name, so equal reasons hash alike and can serve as dict keys or set members.
Py_hash_t finish_reason_hash(PyObject* self) {
  return static_cast<Py_hash_t>(
      hash::python_hash_adjust(hash::str_hash(finish_reason_name(unchecked_value<FinishReason>(self)))));
}

}  // namespace

ClassSpec ClassTraits<TokenBudget>::spec() {
  ClassSpec s;
  s.name = "TokenBudget";
  s.submodule = "core";
  s.text_signature = "(total)";
  // Classes read through Borrowed set frozen to false, while those read through unchecked_value
  // leave it at its default. Keep the flag and the way of access in step when adding a class.
  s.frozen = false;
  // $self in a signature marks the bound instance, which Python's introspection hides from
  // callers. Static methods elsewhere in this file omit it.
  s.methods = {method<token_budget_consume>("consume", "($self, n)"),
               method<token_budget_reserve>("reserve", "($self, n)"),
               method<token_budget_release>("release", "($self, n)"),
               method<token_budget_split>("split", "($self, n)")};
  s.getters = {getter<token_budget_remaining>("remaining"), getter<token_budget_reserved>("reserved")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<token_budget_new>)},
             {Py_tp_repr, slot(&unary_trampoline<token_budget_repr>)}};
  return s;
}

ClassSpec ClassTraits<TimeBudget>::spec() {
  ClassSpec s;
  s.name = "TimeBudget";
  s.submodule = "core";
  s.text_signature = "(milliseconds)";
  s.frozen = false;
  s.methods = {method<time_budget_consume>("consume_ms", "($self, ms)")};
  s.getters = {getter<time_budget_remaining>("remaining_ms")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<time_budget_new>)},
             {Py_tp_repr, slot(&unary_trampoline<time_budget_repr>)}};
  return s;
}

ClassSpec ClassTraits<MoneyBudget>::spec() {
  ClassSpec s;
  s.name = "MoneyBudget";
  s.submodule = "core";
  s.text_signature = "(usd)";
  s.frozen = false;
  s.methods = {method<money_budget_consume>("consume_micro", "($self, micro)")};
  // Both getters read the same balance. The micro-USD one gives the stored count, while the dollar
  // one is a converted value, so exact comparisons belong on the former.
  s.getters = {getter<money_budget_micro>("remaining_micro_usd"), getter<money_budget_usd>("remaining_usd")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<money_budget_new>)},
             {Py_tp_repr, slot(&unary_trampoline<money_budget_repr>)}};
  return s;
}

ClassSpec ClassTraits<IterationBudget>::spec() {
  ClassSpec s;
  s.name = "IterationBudget";
  s.submodule = "core";
  s.text_signature = "(n)";
  s.frozen = false;
  s.methods = {method<iteration_budget_consume>("consume_one", "($self)")};
  s.getters = {getter<iteration_budget_remaining>("remaining")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<iteration_budget_new>)},
             {Py_tp_repr, slot(&unary_trampoline<iteration_budget_repr>)}};
  return s;
}

// Because the class is unhashable, a MemoryKind cannot be a dict key or a set member; use its name
// for that.
ClassSpec ClassTraits<MemoryKind>::spec() {
  ClassSpec s;
  s.name = "MemoryKind";
  s.submodule = "core";
  s.doc = "String-tagged `MemoryKind`. Variants: episodic, semantic, working,\nscratchpad.";
  s.text_signature = "(name)";
  // Each variant needs its own entry here. One added to the enum stays without a shortcut method
  // until it is listed, and the doc text names the variants too.
  s.methods = {static_method<memory_kind_make<MemoryKind::Episodic>>("episodic", "()"),
               static_method<memory_kind_make<MemoryKind::Semantic>>("semantic", "()"),
               static_method<memory_kind_make<MemoryKind::Working>>("working", "()"),
               static_method<memory_kind_make<MemoryKind::Scratchpad>>("scratchpad", "()")};
  s.getters = {getter<memory_kind_name_get>("name")};
  // Equality without a hash: CPython then makes the class unhashable.
  s.slots = {{Py_tp_new, slot(&new_trampoline<memory_kind_new>)},
             {Py_tp_repr, slot(&unary_trampoline<memory_kind_repr>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<MemoryKind>>)},
             {Py_tp_hash, slot(&PyObject_HashNotImplemented)}};
  return s;
}

// No constructor slot is registered; Python code gets a namespace from agent, team or org. No
// comparison slot is registered either, so compare the scope and id rather than the objects.
ClassSpec ClassTraits<MemoryNamespace>::spec() {
  ClassSpec s;
  s.name = "MemoryNamespace";
  s.submodule = "core";
  s.frozen = false;
  s.methods = {static_method<namespace_make<AgentId>>("agent", "(id)"),
               static_method<namespace_make<TeamId>>("team", "(id)"),
               static_method<namespace_make<OrgId>>("org", "(id)")};
  s.getters = {getter<namespace_scope>("scope"), getter<namespace_id>("id")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<namespace_repr>)}};
  return s;
}

ClassSpec ClassTraits<MemoryItem>::spec() {
  ClassSpec s;
  s.name = "MemoryItem";
  s.submodule = "core";
  s.text_signature = "(id, kind, namespace, payload, timestamp_ms=None, tags=None)";
  s.frozen = false;
  s.getters = {getter<memory_item_id>("id"),         getter<memory_item_kind>("kind"),
               getter<memory_item_namespace>("namespace"), getter<memory_item_payload>("payload"),
               getter<memory_item_timestamp>("timestamp_ms"), getter<memory_item_tags>("tags")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<memory_item_new>)},
             {Py_tp_repr, slot(&unary_trampoline<memory_item_repr>)}};
  return s;
}

ClassSpec ClassTraits<MemoryChunk>::spec() {
  ClassSpec s;
  s.name = "MemoryChunk";
  s.submodule = "core";
  s.doc = "Retrieval-side memory chunk emitted by memory strategies.";
  s.text_signature = "(source_id, text, score, estimated_tokens)";
  s.frozen = false;
  s.getters = {getter<memory_chunk_source>("source_id"), getter<memory_chunk_text>("text"),
               getter<memory_chunk_score>("score"), getter<memory_chunk_tokens>("estimated_tokens")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<memory_chunk_new>)},
             {Py_tp_repr, slot(&unary_trampoline<memory_chunk_repr>)}};
  return s;
}

ClassSpec ClassTraits<TokenUsage>::spec() {
  ClassSpec s;
  s.name = "TokenUsage";
  s.submodule = "core";
  // The zeros shown here describe the fallback in usage_new and do not set it, so change both
  // together.
  s.text_signature = "(input_tokens=0, output_tokens=0, reasoning_tokens=0, cached_tokens=0)";
  s.frozen = false;
  s.getters = {getter<usage_input>("input_tokens"), getter<usage_output>("output_tokens"),
               getter<usage_reasoning>("reasoning_tokens"), getter<usage_cached>("cached_tokens"),
               getter<usage_total>("total_tokens")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<usage_new>)}, {Py_tp_repr, slot(&unary_trampoline<usage_repr>)}};
  return s;
}

// Registers equality together with a hash built from the name, in contrast to MemoryKind, which
// has equality alone.
ClassSpec ClassTraits<FinishReason>::spec() {
  ClassSpec s;
  s.name = "FinishReason";
  s.submodule = "core";
  s.doc = "String-tagged `FinishReason`: stop, length, tool_calls, content_filter, error.";
  s.text_signature = "(name)";
  s.getters = {getter<finish_reason_name_get>("name")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<finish_reason_new>)},
             {Py_tp_repr, slot(&unary_trampoline<finish_reason_repr>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<FinishReason>>)},
             {Py_tp_hash, slot(&hash_trampoline<finish_reason_hash>)}};
  return s;
}

// A spec has no effect until its class is added here. The submodule is attached last, so an
// exception on the way leaves the parent without a partial core. TokenBudget is also the type that
// assemble in the context submodule takes.
void build_core(Module& parent) {
  Module m = Module::create("core");
  m.add_class<AgentId>();
  m.add_class<TeamId>();
  m.add_class<DepartmentId>();
  m.add_class<OrgId>();
  m.add_class<WorkflowId>();
  m.add_class<HarnessId>();
  m.add_class<ToolId>();
  m.add_class<ToolSetId>();
  m.add_class<SkillId>();
  m.add_class<PersonaId>();
  m.add_class<RunId>();
  m.add_class<TokenBudget>();
  m.add_class<TimeBudget>();
  m.add_class<MoneyBudget>();
  m.add_class<IterationBudget>();
  m.add_class<MemoryNamespace>();
  m.add_class<MemoryKind>();
  m.add_class<MemoryItem>();
  m.add_class<MemoryChunk>();
  m.add_class<TokenUsage>();
  m.add_class<FinishReason>();
  parent.attach(m);
}

}  // namespace kelvo::py
