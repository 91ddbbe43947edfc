// The `context` submodule: prompt fragments packed into a token budget.
#include <fmt/format.h>

#include "core/format.hpp"
#include "core/fragment.hpp"
#include "py/builders.hpp"
#include "py/core_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/method.hpp"

namespace kelvo::py {

// Exposes prompt fragments to Python and packs them against a token budget. Python builds
// ContextFragment objects and passes a sequence of them with a TokenBudget to assemble, which
// copies the fragments, runs the native packing and wraps the result as a RenderedContext. The
// budget is borrowed mutably, so the caller's own object is the one worked on.
KELVO_DECLARE_CLASS(ContextFragment)
KELVO_DECLARE_CLASS(RenderedContext)

namespace {

constexpr Param kFragmentParams[] = {{"source"}, {"priority"}, {"estimated_tokens"}, {"text"}};

PyObject* fragment_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ContextFragment", kFragmentParams, args, kwargs);
  ContextFragment f;
  f.source = a.get<std::string>(0);
  // Priority must fit 0 to 255 and the token estimate 32 bits. The estimate is taken from the
  // caller and is not computed from the text.
  f.priority = a.get<std::uint8_t>(1);
  f.estimated_tokens = a.get<std::uint32_t>(2);
  f.text = a.get<std::string>(3);
  return new_instance_of(type, std::move(f));
}
Ref fragment_source(PyObject* self) { return to_py_str(Borrowed<ContextFragment>(self)->source); }
Ref fragment_priority(PyObject* self) { return to_py(Borrowed<ContextFragment>(self)->priority); }
Ref fragment_tokens(PyObject* self) { return to_py(Borrowed<ContextFragment>(self)->estimated_tokens); }
Ref fragment_text(PyObject* self) { return to_py_str(Borrowed<ContextFragment>(self)->text); }
Ref fragment_repr(PyObject* self) {
  Borrowed<ContextFragment> f(self);
  return to_py_str(fmt::format("ContextFragment(source={}, priority={}, est_tokens={})", text::debug_quote(f->source),
                               f->priority, f->estimated_tokens));
}

Ref rendered_total(PyObject* self) { return to_py(Borrowed<RenderedContext>(self)->total_tokens()); }
Ref rendered_fragments(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RenderedContext.fragments", {}, args, nargs, kwnames);
  // The borrow ends with this statement, so none is held while Python objects are made. The loop
  // then moves strings out of this copy, and the stored fragments stay whole for the next call.
  std::vector<ContextFragment> copy = Borrowed<RenderedContext>(self)->fragments();
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(copy.size())));
  for (std::size_t i = 0; i < copy.size(); ++i) {
    // PyList_SET_ITEM takes over the reference, hence release(). Slots not yet filled are null, so
    // the list must not reach Python code before the loop ends.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_instance(std::move(copy[i])).release());
  }
  return list;
}
constexpr Param kSepParam[] = {{"sep"}};
Ref rendered_join(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RenderedContext.join", kSepParam, args, nargs, kwnames);
  std::string sep = a.get<std::string>(0);
  return to_py_str(Borrowed<RenderedContext>(self)->join(sep));
}
Ref rendered_repr(PyObject* self) {
  Borrowed<RenderedContext> r(self);
  return to_py_str(fmt::format("RenderedContext(fragments={}, total_tokens={})", r->fragments().size(), r->total_tokens()));
}

constexpr Param kAssembleParams[] = {{"fragments"}, {"budget"}};
Ref fn_assemble(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("assemble", kAssembleParams, args, nargs, kwnames);
  std::vector<ContextFragment> fragments;
  try {
    SequenceItems items(a[0]);
    fragments.reserve(static_cast<std::size_t>(items.size()));
    // Each item is borrowed just long enough to be copied, so an object listed twice yields two
    // separate fragments.
    for (PyObject* item : items) fragments.push_back(*Borrowed<ContextFragment>(item));
  } catch (const PyErrorSet&) {
    a.prefix_type_error(0);
  }
  // Held in an optional so that the borrow can start inside the try block, outlive it and be ended
  // early by reset().
  std::optional<BorrowedMut<TokenBudget>> budget;
  try {
    budget.emplace(a[1]);
  } catch (const PyErrorSet&) {
    a.prefix_type_error(1);
  }
  auto rendered = assemble(std::move(fragments), **budget);
  if (!rendered) raise_error(Exc::BudgetExhausted, "context assemble: ", rendered.error());
  // Ends the mutable borrow before the result object is allocated. On the error path above,
  // unwinding ends it instead.
  budget.reset();
  return new_instance(std::move(*rendered));
}

}  // namespace

ClassSpec ClassTraits<ContextFragment>::spec() {
  ClassSpec s;
  s.name = "ContextFragment";
  s.submodule = "context";
  s.text_signature = "(source, priority, estimated_tokens, text)";
  s.frozen = false;
  s.getters = {getter<fragment_source>("source"), getter<fragment_priority>("priority"),
               getter<fragment_tokens>("estimated_tokens"), getter<fragment_text>("text")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<fragment_new>)},
             {Py_tp_repr, slot(&unary_trampoline<fragment_repr>)}};
  return s;
}

// No constructor slot is registered here; fn_assemble is what creates these objects.
ClassSpec ClassTraits<RenderedContext>::spec() {
  ClassSpec s;
  s.name = "RenderedContext";
  s.submodule = "context";
  s.frozen = false;
  s.methods = {method<rendered_fragments>("fragments", "($self)"), method<rendered_join>("join", "($self, sep)")};
  s.getters = {getter<rendered_total>("total_tokens")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<rendered_repr>)}};
  return s;
}

// Attaching comes last, so an exception during registration leaves the parent without a
// half-filled submodule.
void build_context(Module& parent) {
  Module m = Module::create("context");
  m.add_class<ContextFragment>();
  m.add_class<RenderedContext>();
  m.add_function(function<fn_assemble>("assemble", "(fragments, budget)"));
  parent.attach(m);
}

}  // namespace kelvo::py
