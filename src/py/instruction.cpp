// The `instruction` submodule: prompt templates, few-shot templates with their example
// selectors, and handles to task, behaviour and instruction strategies.
#include <fmt/format.h>

#include "core/format.hpp"
#include "core/text.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/embed_classes.hpp"
#include "py/guest/factory_embed.hpp"
#include "py/guest/prompting_adapters.hpp"
#include "py/guest/registry.hpp"
#include "py/prompting_classes.hpp"

namespace kelvo::py {
namespace {

using instruction::ChatPromptTemplate;
using instruction::ChatPromptTemplateBuilder;
using instruction::Example;
using instruction::MessageTemplate;
using instruction::RenderedMessage;
using instruction::StringTemplate;
using instruction::Variables;

// ---- Argument readers --------------------------------------------------------------------

// A dict (or subclass) of variables, through the interpreter's json module.
Variables vars_arg(const Args& a, std::size_t i) {
  // raise_cannot_convert sets the TypeError and throws it. The catch exists only so that
  // prefix_type_error can add the argument prefix for parameter i, so a list passed as vars is
  // reported against that argument.
  if (!PyDict_Check(a[i])) {
    try {
      raise_cannot_convert(a[i], "PyDict");
    } catch (const PyErrorSet&) {
      a.prefix_type_error(i);
    }
  }
  // The whole dict becomes native values here, so the Variables that callers render with, or move
  // into a coroutine, no longer depend on the caller's dict. Changing that dict after the call has
  // no effect on a render in flight.
  return py_to_json(a[i]).get<Variables>();
}

Ref str_repr(std::string text) { return to_py_str(text); }

// Takes the vector by value because each message is moved into its own Python RenderedMessage. An
// empty vector gives an empty list.
Ref messages_to_py(std::vector<RenderedMessage> messages) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence release(). If new_instance throws halfway, the
    // Ref drops the list with its later slots still null, which list deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(std::move(messages[i])).release());
  }
  return list;
}

// Shared by RenderedMessage.to_dict and the few-shot render, so both give the same two keys,
// inserted in the order role, content.
Ref message_dict(const RenderedMessage& m) {
  Ref d = check(PyDict_New());
  Ref role = to_py_str(role_name(m.role));
  Ref content = to_py_str(m.content);
  // Unlike PyList_SET_ITEM, PyDict_SetItemString takes its own reference, so role and content stay
  // owned by their Refs and must not be released here.
  if (PyDict_SetItemString(d.get(), "role", role.get()) < 0) rethrow_pending();
  if (PyDict_SetItemString(d.get(), "content", content.get()) < 0) rethrow_pending();
  return d;
}

// ---- RenderedInstructions ----------------------------------------------------------------

constexpr Param kRenderedInstructionsParams[] = {{"system_prompt"}, {"estimated_tokens"}};
// The numbers passed to the Args readers are positions in the parameter table above, so reordering
// the table means renumbering the reads. Building through new_instance_of with the received type
// lets a subclass call produce an instance of that subclass.
PyObject* rendered_instructions_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("RenderedInstructions", kRenderedInstructionsParams, args, kwargs);
  strategy::RenderedInstructions r;
  r.system_prompt = a.get<std::string>(0);
  r.estimated_tokens = a.get<std::uint32_t>(1);
  return new_instance_of(type, std::move(r));
}
// The temporary Borrowed lives to the end of the full expression, so the Python string is built
// before the borrow ends. Splitting this into a stored reference and a later conversion would
// leave the reference unprotected.
Ref rendered_instructions_prompt(PyObject* self) { return to_py_str(Borrowed<strategy::RenderedInstructions>(self)->system_prompt); }
Ref rendered_instructions_tokens(PyObject* self) { return to_py(Borrowed<strategy::RenderedInstructions>(self)->estimated_tokens); }
Ref rendered_instructions_repr(PyObject* self) {
  Borrowed<strategy::RenderedInstructions> r(self);
  // Shows the size of the prompt instead of its text, so a long prompt does not flood a log. A
  // prompt of "abc" with 10 tokens prints as RenderedInstructions(estimated_tokens=10, chars=3).
  return str_repr(fmt::format("RenderedInstructions(estimated_tokens={}, chars={})", r->estimated_tokens,
                              text::char_count(r->system_prompt)));
}

// ---- RenderedMessage ---------------------------------------------------------------------

constexpr Param kRenderedMessageParams[] = {{"role"}, {"content"}};
PyObject* rendered_message_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("RenderedMessage", kRenderedMessageParams, args, kwargs);
  RenderedMessage m;
  // The role is stored in parsed form, not as the string given. The role getter, to_dict and the
  // repr all go back through role_name, so Python reads role_name's spelling.
  m.role = instruction::parse_role(a.get<std::string>(0));
  m.content = a.get<std::string>(1);
  return new_instance_of(type, std::move(m));
}
Ref rendered_message_role(PyObject* self) { return to_py_str(role_name(Borrowed<RenderedMessage>(self)->role)); }
Ref rendered_message_content(PyObject* self) { return to_py_str(Borrowed<RenderedMessage>(self)->content); }
Ref rendered_message_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RenderedMessage.to_dict", {}, args, nargs, kwnames);
  return message_dict(*Borrowed<RenderedMessage>(self));
}
Ref rendered_message_repr(PyObject* self) {
  Borrowed<RenderedMessage> m(self);
  return str_repr(fmt::format("RenderedMessage(role={}, chars={})", role_name(m->role), text::char_count(m->content)));
}

// ---- StringTemplate ----------------------------------------------------------------------

constexpr Param kTextParam[] = {{"text"}};
// This table and kTextParam are also passed as template arguments to message_template_make and
// builder_add. They must therefore keep static storage and stay constant expressions; a local
// array would not compile there.
constexpr Param kKeyParam[] = {{"key"}};
constexpr Param kVarsParam[] = {{"vars"}};

PyObject* string_template_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("StringTemplate", kTextParam, args, kwargs);
  return new_instance_of(type, StringTemplate{a.get<std::string>(0)});
}
Ref string_template_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("StringTemplate.render", kVarsParam, args, nargs, kwnames);
  // The dict is converted before self is borrowed. The conversion goes through the interpreter's
  // json module, so Python code can run in it, and it should not run while a borrow is held.
  Variables vars = vars_arg(a, 0);
  return to_py_str(Borrowed<StringTemplate>(self)->render(vars));
}
Ref string_template_repr(PyObject* self) {
  return str_repr(fmt::format("StringTemplate({})", text::debug_quote(Borrowed<StringTemplate>(self)->text)));
}

// ---- MessageTemplate ---------------------------------------------------------------------

template <MessageTemplate (*Make)(std::string), const Param* P>
Ref message_template_make(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // One body serves all four static methods: Make picks the kind and P the parameter name. P is a
  // bare pointer and has lost the array's length, so the span states it as 1; a table with a
  // second entry would have that entry ignored.
  Args a("MessageTemplate", std::span<const Param>(P, 1), args, nargs, kwnames);
  return new_instance(Make(a.get<std::string>(0)));
}
// The text field is printed for every kind, but for a placeholder it is labelled as the key, not
// as message text.
Ref message_template_repr(PyObject* self) {
  Borrowed<MessageTemplate> m(self);
  const std::string quoted = text::debug_quote(m->text);
  switch (m->kind) {
    case MessageTemplate::Kind::System: return str_repr(fmt::format("MessageTemplate(system, {})", quoted));
    case MessageTemplate::Kind::User: return str_repr(fmt::format("MessageTemplate(user, {})", quoted));
    case MessageTemplate::Kind::Assistant: return str_repr(fmt::format("MessageTemplate(assistant, {})", quoted));
    // Leaves the switch for the return below, which also gives the function a value on every path.
    // With no default case, a compiler can warn when a new Kind is added and not handled here.
    case MessageTemplate::Kind::Placeholder: break;
  }
  return str_repr(fmt::format("MessageTemplate(placeholder, key={})", quoted));
}

// ---- ChatPromptTemplate ------------------------------------------------------------------

PyObject* chat_template_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ChatPromptTemplate", {}, args, kwargs);
  return new_instance_of(type, ChatPromptTemplate{});
}
constexpr Param kMessagesParam[] = {{"messages"}};
// Registered as a static method, so no class reaches it: called through a Python subclass, it
// still returns a plain ChatPromptTemplate, whereas the constructor honours the subclass.
Ref chat_template_from_messages(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChatPromptTemplate.from_messages", kMessagesParam, args, nargs, kwnames);
  ChatPromptTemplate t;
  t.messages = a.instances<MessageTemplate>(0);
  return new_instance(std::move(t));
}
constexpr Param kKeyValParams[] = {{"key"}, {"val"}};
// Borrows self for reading only and wraps the returned template in a new Python object, so callers
// must use the result. The value may be anything py_to_json can convert, not just a string.
Ref chat_template_with_partial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChatPromptTemplate.with_partial", kKeyValParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  json::Value val = py_to_json(a[1]);
  return new_instance(Borrowed<ChatPromptTemplate>(self)->with_partial(std::move(key), std::move(val)));
}
// Runs synchronously and returns RenderedMessage objects. FewShotChatTemplate.render differs on
// both counts: it returns an awaitable, and its result is a list of plain dicts.
Ref chat_template_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChatPromptTemplate.render", kVarsParam, args, nargs, kwnames);
  Variables vars = vars_arg(a, 0);
  return messages_to_py(Borrowed<ChatPromptTemplate>(self)->render(vars));
}
// Counts template entries, not rendered messages: a template made of one system entry and one
// placeholder prints messages=2.
Ref chat_template_repr(PyObject* self) {
  return str_repr(fmt::format("ChatPromptTemplate(messages={})", Borrowed<ChatPromptTemplate>(self)->messages.size()));
}

// ---- ChatPromptTemplateBuilder -----------------------------------------------------------

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ChatPromptTemplateBuilder", {}, args, kwargs);
  return new_instance_of(type, ChatPromptTemplateBuilder{});
}
template <void (ChatPromptTemplateBuilder::*Add)(std::string), const Param* P>
Ref builder_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChatPromptTemplateBuilder", std::span<const Param>(P, 1), args, nargs, kwnames);
  // The argument is read before the exclusive borrow is taken, so a failed conversion leaves the
  // builder as it was and no conversion runs while the builder is locked for writing.
  std::string text = a.get<std::string>(0);
  BorrowedMut<ChatPromptTemplateBuilder> b(self);
  ((*b).*Add)(std::move(text));
  return Ref::borrow(Py_None);
}
Ref builder_partial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChatPromptTemplateBuilder.partial", kKeyValParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // As in builder_add, both arguments are converted first. py_to_json can run Python code, and if
  // that code touched this builder it would otherwise meet the exclusive borrow.
  json::Value val = py_to_json(a[1]);
  BorrowedMut<ChatPromptTemplateBuilder>(self)->partial(std::move(key), std::move(val));
  return Ref::borrow(Py_None);
}
Ref builder_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChatPromptTemplateBuilder.build", {}, args, nargs, kwnames);
  // build() is called under an exclusive borrow because it is reached through a mutable reference.
  // The temporary borrow ends with this statement, before new_instance allocates the Python
  // object.
  ChatPromptTemplate t = BorrowedMut<ChatPromptTemplateBuilder>(self)->build();
  return new_instance(std::move(t));
}

// ---- Example and selectors ---------------------------------------------------------------

constexpr Param kExampleParams[] = {opt("vars"), opt("estimated_tokens"), opt("query_text")};
PyObject* example_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Example", kExampleParams, args, kwargs);
  Example e;
  // None for vars leaves the map at its default. Any other value has to pass the dict check in
  // vars_arg, so a list of pairs is refused.
  if (!a.none(0)) e.vars = vars_arg(a, 0);
  e.estimated_tokens = a.get_or<std::uint32_t>(1, 0);
  // When query_text is not given, the field keeps the default that Example itself defines. The
  // signature writes this default as `...`, so it is not repeated in the binding.
  if (a.given(2)) e.query_text = a.get<std::string>(2);
  return new_instance_of(type, std::move(e));
}
// The borrow covers only the copy into a JSON value; the conversion to Python runs after it has
// ended. Each read builds a fresh object, so changing the returned dict does not change the
// Example.
Ref example_vars(PyObject* self) {
  json::Value v(Borrowed<Example>(self)->vars);
  return json_to_py(v);
}
Ref example_query(PyObject* self) { return to_py_str(Borrowed<Example>(self)->query_text); }
Ref example_tokens(PyObject* self) { return to_py(Borrowed<Example>(self)->estimated_tokens); }
Ref example_repr(PyObject* self) {
  Borrowed<Example> e(self);
  return str_repr(fmt::format("Example(query={}, estimated_tokens={})", text::debug_quote(e->query_text), e->estimated_tokens));
}

Ref handle_repr_selector(PyObject*) { return str_repr("ExampleSelector(handle)"); }

constexpr Param kLengthParams[] = {{"examples"}, {"max_tokens"}};
// The examples are held natively by the selector, and the handle holds the selector through a
// shared pointer. Few-shot templates built from the handle can therefore share it and outlive the
// Python handle.
Ref fn_length_based_selector(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("length_based_selector", kLengthParams, args, nargs, kwnames);
  std::vector<Example> examples = a.instances<Example>(0);
  std::uint32_t max_tokens = a.get<std::uint32_t>(1);
  return new_instance(
      ExampleSelectorHandle{std::make_shared<instruction::LengthBasedSelector>(std::move(examples), max_tokens)});
}

constexpr Param kSemanticParams[] = {{"examples"}, {"embedder"}, {"query_key"}, {"top_k"}};
Ref fn_semantic_similarity_selector(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("semantic_similarity_selector", kSemanticParams, args, nargs, kwnames);
  std::vector<Example> examples = a.instances<Example>(0);
  embed::EmbedderPtr embedder;
  // A string is taken as a registry key and looked up at once, so a key that cannot be resolved
  // fails in this call and not during a later render. The resulting FactoryEmbedder belongs to
  // this selector alone.
  if (PyUnicode_Check(a[1])) {
    guest::GuestTarget target = guest::require_guest_factory("embedder", str_view(a[1]), guest::KeyShown::quoted);
    embedder = std::make_shared<guest::FactoryEmbedder>(std::move(target));
  } else {
    // Not a key: it must be an Embedder, and the TypeError is the conversion's own, without
    // the argument prefix.
    embedder = Borrowed<EmbedderHandle>(a[1])->embedder;
  }
  // Read after the embedder has been settled, so when both the embedder and query_key are bad, the
  // embedder's error is the one the caller sees.
  std::string query_key = a.get<std::string>(2);
  std::size_t top_k = a.get<std::size_t>(3);
  return new_instance(ExampleSelectorHandle{std::make_shared<instruction::SemanticSimilaritySelector>(
      std::move(examples), std::move(embedder), std::move(query_key), top_k)});
}

// ---- FewShotChatTemplate -----------------------------------------------------------------

constexpr Param kFewShotParams[] = {{"formatter"}, {"selector"}, {"example_template"}};
// The two templates are stored by value and the selector by shared pointer. The object is filled
// in through a mutable pointer here, and rendering then sees it only as const, so these
// assignments belong before it is wrapped.
PyObject* few_shot_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("FewShotChatTemplate", kFewShotParams, args, kwargs);
  auto t = std::make_shared<instruction::FewShotChatTemplate>();
  t->formatter = a.instance<ChatPromptTemplate>(0);
  t->selector = a.instance<ExampleSelectorHandle>(1).selector;
  t->example_template = a.instance<ChatPromptTemplate>(2);
  return new_instance_of(type, FewShotHandle{std::move(t)});
}

// Holds the template for the whole render, so a render in flight keeps it alive.
Task<CompletionPtr> few_shot_render_task(std::shared_ptr<const instruction::FewShotChatTemplate> t, Variables vars) {
  // The coroutine body works on native values only. Raising the error and building the list touch
  // Python objects, so both are left to the completion closure, which owns the result by move.
  auto rendering = t->render(std::move(vars));
  Result<std::vector<RenderedMessage>> r = co_await std::move(rendering);
  co_return completion([r = std::move(r)]() -> Ref {
    // A failed render surfaces to the awaiting Python code as AgentError. This check must stay
    // ahead of the reads below, because r has no messages to give when it holds an error.
    if (!r) raise_error(Exc::AgentError, r.error());
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(r->size())));
    for (std::size_t i = 0; i < r->size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), message_dict((*r)[i]).release());
    }
    return list;
  });
}
Ref few_shot_render(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("FewShotChatTemplate.render", kVarsParam, args, nargs, kwnames);
  Variables vars = vars_arg(a, 0);
  // Copies the shared pointer out, so the borrow of self ends before the awaitable starts. The
  // Python object can then be used again, or dropped, while the render is still running.
  auto t = Borrowed<FewShotHandle>(self)->tmpl;
  return spawn_awaitable(few_shot_render_task(std::move(t), std::move(vars)));
}
Ref few_shot_repr(PyObject*) { return str_repr("FewShotChatTemplate"); }

// ---- Strategy handles --------------------------------------------------------------------

Ref instruction_handle_repr(PyObject*) { return str_repr("InstructionStrategy(handle)"); }
Ref task_handle_repr(PyObject*) { return str_repr("TaskStrategy(handle)"); }
Ref behavior_handle_repr(PyObject*) { return str_repr("BehaviorStrategy(handle)"); }

// Needs no registry entry: the strategy owns the text it was given. The factory variant below
// instead depends on an object already registered under the key.
Ref fn_task_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("task_static", kTextParam, args, nargs, kwnames);
  return new_instance(TaskStrategyHandle{std::make_shared<instruction::StaticTaskStrategy>(a.get<std::string>(0))});
}
Ref fn_behavior_static(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("behavior_static", kTextParam, args, nargs, kwnames);
  return new_instance(
      BehaviorStrategyHandle{std::make_shared<instruction::StaticBehaviorStrategy>(a.get<std::string>(0))});
}
Ref fn_task_from_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("task_from_factory", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // The kind is part of the lookup, so a key registered for behaviour strategies is not found here
  // by its key alone. The lookup runs now, before any handle exists, so a failure leaves nothing
  // half built.
  guest::GuestTarget target = guest::require_guest_factory("strategy:task", key);
  return new_instance(TaskStrategyHandle{std::make_shared<guest::PyTaskStrategy>(std::move(target), "task")});
}
Ref fn_behavior_from_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("behavior_from_factory", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  guest::GuestTarget target = guest::require_guest_factory("strategy:behavior", key);
  return new_instance(BehaviorStrategyHandle{std::make_shared<guest::PyBehaviorStrategy>(std::move(target), "behavior")});
}
Ref fn_instruction_strategy_from_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("instruction_strategy_from_factory", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // The task, behaviour and instruction strategies keep the plain (kind, key) of their KeyError.
  guest::GuestTarget target = guest::require_guest_factory({"strategy:instruction", "instruction"}, key);
  return new_instance(InstructionStrategyHandle{std::make_shared<guest::PyInstructionStrategy>(std::move(target))});
}

// ---- Test hook ---------------------------------------------------------------------------
// No operation of the module takes a strategy handle; native code drives them. This private
// awaitable lets the Python suite drive one the way an agent turn would:
// _resolve(strategy, remaining, agent_id="agent-test", team_id=None, org_id=None, user="").

template <class Strategy>
Task<CompletionPtr> resolve_text_task(std::shared_ptr<const Strategy> s, AgentContext ctx, TokenBudget budget) {
  // ctx and budget are by-value parameters of the coroutine and so live in its frame until it
  // finishes. Taking them by reference would leave resolve with dangling arguments once _resolve
  // has returned.
  auto resolving = s->resolve(ctx, budget);
  Result<std::string> r = co_await std::move(resolving);
  co_return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_error(Exc::AgentError, r.error());
    return to_py_str(*r);
  });
}
Task<CompletionPtr> resolve_instructions_task(std::shared_ptr<strategy::InstructionStrategy> s, AgentContext ctx,
                                              TokenBudget budget) {
  // Separate from resolve_text_task because the result type differs: an instruction strategy
  // resolves to prompt text plus a token estimate, which Python receives as a RenderedInstructions
  // object.
  auto resolving = s->resolve(ctx, budget);
  Result<strategy::RenderedInstructions> r = co_await std::move(resolving);
  co_return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_error(Exc::AgentError, r.error());
    // The lambda is not mutable, so its captured result is const and is copied here, not moved.
    // Moving it would need a mutable lambda.
    return new_instance(*r);
  });
}
constexpr Param kResolveParams[] = {{"strategy"}, {"remaining"}, opt("agent_id"), opt("team_id"), opt("org_id"), opt("user")};
Ref fn_resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("_resolve", kResolveParams, args, nargs, kwnames);
  AgentContext ctx;
  ctx.agent_id = AgentId(a.get_or<std::string>(2, "agent-test"));
  // A missing team stays unset in the context instead of becoming an empty id, so strategies can
  // tell the two apart. The organisation on the next line works the same way.
  if (auto team = a.get_opt<std::string>(3)) ctx.team_id = TeamId(*team);
  if (auto org = a.get_opt<std::string>(4)) ctx.org_id = OrgId(*org);
  ctx.user = a.get_or<std::string>(5, "");
  // Read before the strategy's type is examined, so a bad remaining is reported first even when
  // the strategy is wrong too.
  TokenBudget budget(a.get<std::uint32_t>(1));
  // Task and behaviour handles both resolve to text, so they share one coroutine template,
  // instantiated for each type. The strategy pointer is copied into the task, which keeps it alive
  // without the Python handle.
  if (is_instance<TaskStrategyHandle>(a[0])) {
    return spawn_awaitable(resolve_text_task(Borrowed<TaskStrategyHandle>(a[0])->strategy, std::move(ctx), budget));
  }
  if (is_instance<BehaviorStrategyHandle>(a[0])) {
    return spawn_awaitable(resolve_text_task(Borrowed<BehaviorStrategyHandle>(a[0])->strategy, std::move(ctx), budget));
  }
  // Last case, and also the type check: a value that is none of the three handle types is rejected
  // by this conversion, whose message therefore asks for an InstructionStrategy.
  auto s = a.instance<InstructionStrategyHandle>(0).strategy;
  return spawn_awaitable(resolve_instructions_task(std::move(s), std::move(ctx), budget));
}

// Common shape for the opaque handles: a repr and no constructor slot, since in this module their
// instances come from functions such as length_based_selector or task_static.
template <class T>
ClassSpec handle_spec(const char* name, void* repr, const char* doc = "") {
  ClassSpec s;
  s.name = name;
  s.submodule = "instruction";
  s.doc = doc;
  s.frozen = false;
  s.slots = {{Py_tp_repr, repr}};
  return s;
}

}  // namespace

ClassSpec ClassTraits<strategy::RenderedInstructions>::spec() {
  ClassSpec s;
  s.name = "RenderedInstructions";
  s.submodule = "instruction";
  // This string only documents the constructor; parsing follows kRenderedInstructionsParams. The
  // two are written separately, so a change to one needs the same change in the other. The same
  // holds for the other specs and their tables.
  s.text_signature = "(system_prompt, estimated_tokens)";
  s.frozen = false;
  s.getters = {getter<rendered_instructions_prompt>("system_prompt"),
               getter<rendered_instructions_tokens>("estimated_tokens")};
  // The trampolines adapt functions that return a Ref or throw to the plain C signatures of the
  // type slots. A function from above placed in a slot directly would not have the right type.
  s.slots = {{Py_tp_new, slot(&new_trampoline<rendered_instructions_new>)},
             {Py_tp_repr, slot(&unary_trampoline<rendered_instructions_repr>)}};
  return s;
}

ClassSpec ClassTraits<RenderedMessage>::spec() {
  ClassSpec s;
  s.name = "RenderedMessage";
  s.submodule = "instruction";
  s.text_signature = "(role, content)";
  s.frozen = false;
  s.methods = {method<rendered_message_to_dict>("to_dict", "($self)")};
  s.getters = {getter<rendered_message_role>("role"), getter<rendered_message_content>("content")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<rendered_message_new>)},
             {Py_tp_repr, slot(&unary_trampoline<rendered_message_repr>)}};
  return s;
}

ClassSpec ClassTraits<StringTemplate>::spec() {
  ClassSpec s;
  s.name = "StringTemplate";
  s.submodule = "instruction";
  s.text_signature = "(text)";
  s.frozen = false;
  s.methods = {method<string_template_render>("render", "($self, vars)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<string_template_new>)},
             {Py_tp_repr, slot(&unary_trampoline<string_template_repr>)}};
  return s;
}

ClassSpec ClassTraits<MessageTemplate>::spec() {
  ClassSpec s;
  s.name = "MessageTemplate";
  s.submodule = "instruction";
  s.frozen = false;
  // Text kinds use kTextParam and the placeholder kKeyParam, so the keyword accepted by each
  // method matches its signature: user(text=...) but placeholder(key=...).
  s.methods = {static_method<message_template_make<&MessageTemplate::system, kTextParam>>("system", "(text)"),
               static_method<message_template_make<&MessageTemplate::user, kTextParam>>("user", "(text)"),
               static_method<message_template_make<&MessageTemplate::assistant, kTextParam>>("assistant", "(text)"),
               static_method<message_template_make<&MessageTemplate::placeholder, kKeyParam>>("placeholder", "(key)")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<message_template_repr>)}};
  return s;
}

ClassSpec ClassTraits<ChatPromptTemplate>::spec() {
  ClassSpec s;
  s.name = "ChatPromptTemplate";
  s.submodule = "instruction";
  s.text_signature = "()";
  s.frozen = false;
  s.methods = {method<chat_template_with_partial>("with_partial", "($self, key, val)"),
               method<chat_template_render>("render", "($self, vars)"),
               static_method<chat_template_from_messages>("from_messages", "(messages)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<chat_template_new>)},
             {Py_tp_repr, slot(&unary_trampoline<chat_template_repr>)}};
  return s;
}

ClassSpec ClassTraits<ChatPromptTemplateBuilder>::spec() {
  ClassSpec s;
  s.name = "ChatPromptTemplateBuilder";
  s.submodule = "instruction";
  s.doc = "Builder factory pattern: `builder().system(...).user(...).build()`.";
  s.text_signature = "()";
  s.frozen = false;
  // Each instantiation differs only in the member function it calls and the parameter name it
  // accepts, so another message kind needs just one more line here and a matching member on the
  // builder.
  s.methods = {method<builder_add<&ChatPromptTemplateBuilder::system, kTextParam>>("system", "($self, text)"),
               method<builder_add<&ChatPromptTemplateBuilder::user, kTextParam>>("user", "($self, text)"),
               method<builder_add<&ChatPromptTemplateBuilder::assistant, kTextParam>>("assistant", "($self, text)"),
               method<builder_add<&ChatPromptTemplateBuilder::placeholder, kKeyParam>>("placeholder", "($self, key)"),
               method<builder_partial>("partial", "($self, key, val)"), method<builder_build>("build", "($self)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<builder_new>)}};
  return s;
}

ClassSpec ClassTraits<Example>::spec() {
  ClassSpec s;
  s.name = "Example";
  s.submodule = "instruction";
  s.text_signature = "(vars=None, estimated_tokens=0, query_text=...)";
  s.frozen = false;
  s.getters = {getter<example_tokens>("estimated_tokens"), getter<example_query>("query_text"),
               getter<example_vars>("vars")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<example_new>)}, {Py_tp_repr, slot(&unary_trampoline<example_repr>)}};
  return s;
}

ClassSpec ClassTraits<ExampleSelectorHandle>::spec() {
  return handle_spec<ExampleSelectorHandle>("ExampleSelector", slot(&unary_trampoline<handle_repr_selector>));
}

ClassSpec ClassTraits<FewShotHandle>::spec() {
  ClassSpec s;
  s.name = "FewShotChatTemplate";
  s.submodule = "instruction";
  s.text_signature = "(formatter, selector, example_template)";
  s.frozen = false;
  // Rendering is the only operation exposed. The formatter, selector and example template cannot
  // be read back or replaced from Python, which fits the template being shared with renders in
  // flight.
  s.methods = {method<few_shot_render>("render", "($self, vars)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<few_shot_new>)}, {Py_tp_repr, slot(&unary_trampoline<few_shot_repr>)}};
  return s;
}

ClassSpec ClassTraits<InstructionStrategyHandle>::spec() {
  return handle_spec<InstructionStrategyHandle>("InstructionStrategy", slot(&unary_trampoline<instruction_handle_repr>));
}
ClassSpec ClassTraits<TaskStrategyHandle>::spec() {
  return handle_spec<TaskStrategyHandle>(
      "TaskStrategy", slot(&unary_trampoline<task_handle_repr>),
      "A task strategy as an opaque handle: `task_static(text)` gives one that always resolves to\n"
      "its text, a convenience for `composed_instruction`; `task_from_factory(key)` one backed by a\n"
      "registered Python object.");
}
ClassSpec ClassTraits<BehaviorStrategyHandle>::spec() {
  return handle_spec<BehaviorStrategyHandle>("BehaviorStrategy", slot(&unary_trampoline<behavior_handle_repr>));
}

void build_instruction(Module& parent) {
  Module m = Module::create("instruction");
  m.add_class<strategy::RenderedInstructions>();
  m.add_class<RenderedMessage>();
  m.add_class<StringTemplate>();
  m.add_class<MessageTemplate>();
  m.add_class<ChatPromptTemplate>();
  m.add_class<ChatPromptTemplateBuilder>();
  m.add_class<Example>();
  m.add_class<ExampleSelectorHandle>();
  m.add_class<FewShotHandle>();
  m.add_class<InstructionStrategyHandle>();
  m.add_class<TaskStrategyHandle>();
  m.add_class<BehaviorStrategyHandle>();
  m.add_function(function<fn_length_based_selector>("length_based_selector", "(examples, max_tokens)"));
  m.add_function(function<fn_semantic_similarity_selector>("semantic_similarity_selector",
                                                           "(examples, embedder, query_key, top_k)"));
  m.add_function(function<fn_instruction_strategy_from_factory>("instruction_strategy_from_factory", "(key)"));
  m.add_function(function<fn_task_static>("task_static", "(text)"));
  m.add_function(function<fn_behavior_static>("behavior_static", "(text)"));
  m.add_function(function<fn_task_from_factory>("task_from_factory", "(key)"));
  m.add_function(function<fn_behavior_from_factory>("behavior_from_factory", "(key)"));
  // A second name for the same type object, not a subclass, so isinstance cannot tell the two
  // apart. Ref::borrow takes a new reference because the module needs one of its own.
  m.add("MessagesPlaceholder", Ref::borrow(type_object<MessageTemplate>()));
  // Kept out of __all__: a test hook, not part of the submodule's surface.
  static PyMethodDef resolve_def = function<fn_resolve>("_resolve", "(strategy, remaining, agent_id=None, team_id=None, org_id=None, user=None)");
  // The function object keeps a pointer to its PyMethodDef and does not copy it, which is why
  // resolve_def is static. A local definition would dangle as soon as this function returned.
  Ref resolve_fn = check(PyCFunction_New(&resolve_def, nullptr));
  // Setting the attribute takes its own reference, so resolve_fn may drop its reference on return.
  if (PyObject_SetAttrString(m.get(), "_resolve", resolve_fn.get()) < 0) rethrow_pending();
  // Attached last, so the parent receives the submodule only when it is complete. If any step
  // above throws, the parent has not been touched by this function.
  parent.attach(m);
}

}  // namespace kelvo::py
