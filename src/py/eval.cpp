// The `eval` submodule: scoring outcomes, verdicts, pairwise choices and scorers backed by
// registered Python objects.
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/format.hpp"
#include "core/hash.hpp"
#include "py/builders.hpp"
#include "py/eval_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/guest/registry.hpp"
#include "py/guest/scorer_adapter.hpp"

namespace kelvo::py {

// A value naming one of a fixed set of choices.
template <class Tag>
struct NamedChoice {
  // One of Tag::names; choice_new checks this and pairwise_static picks from the same table, so
  // code that builds a choice another way must keep to it.
  std::string name;
  // Compares names only. Different tags make different types, so a PairwiseChoice and a Verdict
  // cannot be compared with this operator.
  friend bool operator==(const NamedChoice&, const NamedChoice&) = default;
};
// The order of `names` matters: pairwise_static takes an index into it, and spec() binds 0, 1 and
// 2 to the Python methods `a`, `b` and `tie`. Reordering the array alone would make those methods
// return the wrong choice.
struct PairwiseTag {
  static constexpr const char* class_name = "PairwiseChoice";
  static constexpr const char* what = "pairwise choice";
  static constexpr std::array<std::string_view, 3> names = {"a", "b", "tie"};
};
// Verdict gets no static constructors, so the order of these names only affects the search in
// choice_new.
struct VerdictTag {
  static constexpr const char* class_name = "Verdict";
  static constexpr const char* what = "verdict";
  static constexpr std::array<std::string_view, 3> names = {"approved", "rejected", "needs_review"};
};
using PairwiseChoice = NamedChoice<PairwiseTag>;
using Verdict = NamedChoice<VerdictTag>;

// The key is stored beside the scorer to serve the `key` getter and the repr.
struct AsyncScorerHandle {
  std::string key;
  eval::ScorerPtr scorer;
};

// Declared ahead of the functions below, because a specialization must be visible before the first
// use that would otherwise instantiate the primary template.
template <class Tag>
struct ClassTraits<NamedChoice<Tag>> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<AsyncScorerHandle> {
  static ClassSpec spec();
};

namespace {

using CallArgs = PyObject* const*;

// ---------------------------------------------------------------------------------------
// PairwiseChoice and Verdict

constexpr Param kNameParam[] = {{"name"}};

// Accepts only an exact, case-sensitive match with one of the tag's names: Verdict("approved")
// succeeds, while Verdict("Approved") raises ValueError.
template <class Tag>
PyObject* choice_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a(Tag::class_name, kNameParam, args, kwargs);
  std::string name = a.get<std::string>(0);
  for (std::string_view known : Tag::names) {
    // Builds an instance of the requested `type`, so that calling a Python subclass yields that
    // subclass. The name is moved only on a match, which leaves it intact for the error text
    // below.
    if (known == name) return new_instance_of(type, NamedChoice<Tag>{std::move(name)});
  }
  raise(PyExc_ValueError, fmt::format("unknown {}: {}", Tag::what, text::debug_quote(name)));
}

// The index is a template parameter because each Python static method needs a function of its own.
// Passing data() as a C string works only because the names come from literals, which end in a
// null character.
template <std::size_t I>
Ref pairwise_static(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(PairwiseTag::names[I].data(), {}, args, nargs, kwnames);
  return new_instance(PairwiseChoice{std::string(PairwiseTag::names[I])});
}

// The frozen choice classes are read with unchecked_value, while the unfrozen classes below go
// through Borrowed; look at both when changing `frozen` in a spec.
template <class Tag>
Ref choice_name(PyObject* self) {
  return to_py_str(unchecked_value<NamedChoice<Tag>>(self).name);
}
template <class Tag>
Ref choice_repr(PyObject* self) {
  return to_py_str(fmt::format("{}({})", Tag::class_name, text::debug_quote(unchecked_value<NamedChoice<Tag>>(self).name)));
}
// Depends only on the name, the one field that equality compares, so equal choices hash alike.
template <class Tag>
Py_hash_t choice_hash(PyObject* self) {
  return static_cast<Py_hash_t>(hash::python_hash_adjust(hash::str_hash(unchecked_value<NamedChoice<Tag>>(self).name)));
}

// ---------------------------------------------------------------------------------------
// ScorerOutcome

constexpr Param kOutcomeParams[] = {{"passed"}, {"score"}, opt("note")};
PyObject* outcome_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ScorerOutcome", kOutcomeParams, args, kwargs);
  eval::ScorerOutcome o;
  o.passed = a.get<bool>(0);
  o.score = a.get<float>(1);
  // When omitted, the note keeps the default of ScorerOutcome. An explicit None counts as given
  // and goes to the string conversion.
  if (a.given(2)) o.note = a.get<std::string>(2);
  return new_instance_of(type, std::move(o));
}
Ref outcome_passed(PyObject* self) { return to_py(Borrowed<eval::ScorerOutcome>(self)->passed); }
Ref outcome_score(PyObject* self) { return to_py(Borrowed<eval::ScorerOutcome>(self)->score); }
Ref outcome_note(PyObject* self) { return to_py_str(Borrowed<eval::ScorerOutcome>(self)->note); }
// Booleans are printed in lower case, as in `passed=true`, so the text is not a Python expression
// that could be evaluated back.
Ref outcome_repr(PyObject* self) {
  Borrowed<eval::ScorerOutcome> o(self);
  return to_py_str(fmt::format("ScorerOutcome(passed={}, score={}, note={})", o->passed ? "true" : "false",
                               text::display_f32(o->score), text::debug_quote(o->note)));
}

// ---------------------------------------------------------------------------------------
// AsyncScorer

Task<CompletionPtr> score_task(eval::ScorerPtr scorer, json::Value expected, json::Value actual) {
  // The coroutine's parameters are taken by value and live in its frame, so they stay valid across
  // this suspension even though scorer_score has already returned.
  eval::ScorerOutcome outcome = co_await scorer->score(expected, actual);
  // Python object creation is deferred to the completion callback. The lambda is mutable because
  // it moves the outcome out, so it can deliver the outcome only once.
  co_return completion([outcome = std::move(outcome)]() mutable { return new_instance(std::move(outcome)); });
}

constexpr Param kScoreParams[] = {{"expected"}, {"actual"}};
// Converts both arguments to JSON values before spawning, so a value that cannot be converted
// raises here, in the call itself, and the task carries no references to the caller's Python
// objects.
Ref scorer_score(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("AsyncScorer.score", kScoreParams, args, nargs, kwnames);
  json::Value expected = py_to_json(a[0]);
  json::Value actual = py_to_json(a[1]);
  // The borrow ends with this statement; the copied pointer is what the task uses from then on.
  eval::ScorerPtr scorer = Borrowed<AsyncScorerHandle>(self)->scorer;
  return spawn_awaitable(score_task(std::move(scorer), std::move(expected), std::move(actual)));
}
Ref scorer_key(PyObject* self) { return to_py_str(Borrowed<AsyncScorerHandle>(self)->key); }
Ref scorer_repr(PyObject* self) {
  return to_py_str(fmt::format("AsyncScorer(key={})", text::debug_quote(Borrowed<AsyncScorerHandle>(self)->key)));
}

constexpr Param kKeyParam[] = {{"key"}};
// Looks up the factory registered under the "scorer" kind and wraps it in a native scorer. An
// unknown key raises KeyError at this point, not when score is first called.
Ref fn_build_guest_async_scorer(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("build_guest_async_scorer", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  auto target = guest::lookup_guest_factory("scorer", key);
  if (!target) raise(PyExc_KeyError, fmt::format("no scorer registered with key {}", text::debug_quote(key)));
  // The key is copied here and moved only on the next line, because both the scorer and the handle
  // need it.
  auto scorer = std::make_shared<guest::GuestScorer>(key, std::move(*target));
  return new_instance(AsyncScorerHandle{std::move(key), std::move(scorer)});
}

}  // namespace

// One spec serves both choice classes. The tag supplies the class name, and only the pairwise
// class gets the static methods; Verdict is built through its constructor.
template <class Tag>
ClassSpec ClassTraits<NamedChoice<Tag>>::spec() {
  ClassSpec s;
  s.name = Tag::class_name;
  s.submodule = "eval";
  s.text_signature = "(name)";
  s.frozen = true;
  if constexpr (std::is_same_v<Tag, PairwiseTag>) {
    s.methods = {static_method<pairwise_static<0>>("a", "()"), static_method<pairwise_static<1>>("b", "()"),
                 static_method<pairwise_static<2>>("tie", "()")};
  }
  s.getters = {getter<choice_name<Tag>>("name")};
  // Hash and comparison are set together: a type that defines tp_richcompare without tp_hash
  // becomes unhashable in Python.
  s.slots = {{Py_tp_new, slot(&new_trampoline<choice_new<Tag>>)},
             {Py_tp_repr, slot(&unary_trampoline<choice_repr<Tag>>)},
             {Py_tp_richcompare, slot(&richcompare_trampoline<value_richcompare<NamedChoice<Tag>>>)},
             {Py_tp_hash, slot(&hash_trampoline<choice_hash<Tag>>)}};
  return s;
}

// Has a Py_tp_new slot, so Python code can create outcomes itself; the fields are exposed through
// getters without setters.
ClassSpec ClassTraits<eval::ScorerOutcome>::spec() {
  ClassSpec s;
  s.name = "ScorerOutcome";
  s.submodule = "eval";
  s.text_signature = "(passed, score, note=...)";
  s.frozen = false;
  s.doc =
      "Python view onto [`ScorerOutcome`]. Constructed by `AsyncScorer.score`\n"
      "and by Python tests/fixtures that want to round-trip an outcome.";
  s.getters = {getter<outcome_passed>("passed"), getter<outcome_score>("score"), getter<outcome_note>("note")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<outcome_new>)}, {Py_tp_repr, slot(&unary_trampoline<outcome_repr>)}};
  return s;
}

// No Py_tp_new slot is listed; build_guest_async_scorer is the function here that returns
// instances.
ClassSpec ClassTraits<AsyncScorerHandle>::spec() {
  ClassSpec s;
  s.name = "AsyncScorer";
  s.submodule = "eval";
  s.frozen = false;
  s.methods = {method<scorer_score>("score", "($self, expected, actual)",
                                    "Score `actual` against `expected`; resolves to a `ScorerOutcome`. Async.")};
  s.getters = {getter<scorer_key>("key")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<scorer_repr>)}};
  return s;
}

// Registers the four classes and the scorer builder, then attaches the filled submodule to the
// parent.
void build_eval(Module& parent) {
  Module m = Module::create("eval");
  m.add_class<PairwiseChoice>();
  m.add_class<Verdict>();
  m.add_class<eval::ScorerOutcome>();
  m.add_class<AsyncScorerHandle>();
  m.add_function(function<fn_build_guest_async_scorer>(
      "build_guest_async_scorer", "(key)",
      "Build an [`PyAsyncScorer`] from a previously-registered Python\n"
      "scorer factory. The key must have been registered via\n"
      "`kelvo_agents._native.guest.register_scorer_factory(key, target)`."));
  parent.attach(m);
}

}  // namespace kelvo::py
