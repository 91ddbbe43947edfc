// The harness built from guest registry keys, and the two registration functions that go
// with it. Added after the harness and guest submodules exist; the class takes the name
// `Harness` in the harness submodule.
#include <fmt/format.h>

#include <optional>

#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/method.hpp"
#include "py/guest/classes.hpp"
#include "py/guest/harness_adapters.hpp"
#include "py/guest/registry.hpp"
#include "py/harness_classes.hpp"

namespace kelvo::py {
namespace {

// The named attribute of `parent` as a module; empty when absent, TypeError when present
// but not a module.
std::optional<Module> submodule_of(Module& parent, const char* name) {
  // An absent attribute is not an error: the caller skips what it would have added to that
  // submodule.
  Ref attr = parent.find_attr(name);
  if (!attr) return std::nullopt;
  if (!PyModule_Check(attr.get())) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyModule'", Py_TYPE(attr.get())->tp_name));
  }
  return Module(std::move(attr));
}

constexpr Param kRegisterParams[] = {{"key"}, {"target"}};
// One body serves both registration functions. The kind and the Python-visible name are template
// arguments because a plain C function pointer has no place to carry them.
template <const char* Kind, const char* Name>
Ref register_kind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a(Name, kRegisterParams, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  // The target is stored as given; this function does not look for `step` or `should_terminate` on
  // it. The key is still needed by the next line, so it may be moved only there.
  guest::register_guest_factory(Kind, key, GuestRef(a[1]));
  return new_instance(GuestHandle{Kind, std::move(key)});
}
// Named arrays, since a string literal cannot be a template argument. The lookups below use the
// same kind constants, which keeps registering and finding under one string.
constexpr char kLoopKind[] = "loop_strategy";
constexpr char kLoopName[] = "register_loop_strategy_factory";
constexpr char kTerminationKind[] = "termination";
constexpr char kTerminationName[] = "register_termination_factory";

constexpr Param kFromSpecParams[] = {{"spec"}, {"loop_key"}, {"termination_key"}};
// Resolves both keys straight away, so an unknown key fails here and not when the harness runs.
// For example, ("plan", "iteration_cap:32") takes the loop registered as "plan" and the built-in
// cap of 32.
Ref keyed_from_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("from_spec", kFromSpecParams, args, nargs, kwnames);
  harness::HarnessSpec spec = a.instance<harness::HarnessSpec>(0);
  std::string loop_key = a.get<std::string>(1);
  std::string termination_key = a.get<std::string>(2);
  // The loop is resolved first: when both keys are unknown, the KeyError is about the loop.
  harness::LoopStrategyPtr loop = guest_loop_for_key(loop_key);
  harness::TerminationStrategyPtr termination = guest_termination_for_key(termination_key);
  // Copied before the spec is moved into the harness on the next line; read afterwards, the id
  // could be empty.
  std::string id = spec.id;
  // from_spec has no bus parameter, so each harness built this way gets a new EventBus.
  auto h = std::make_shared<const harness::Harness>(std::move(spec), std::move(loop), std::move(termination), EventBus{});
  return new_instance(KeyedHarnessHandle{std::move(id), std::move(h)});
}
// Same run as the constructible Harness, but a failure surfaces as HarnessError instead of
// AgentError.
Ref keyed_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("run", {}, args, nargs, kwnames);
  return spawn_harness_run(Borrowed<KeyedHarnessHandle>(self)->harness, Exc::HarnessError);
}
Ref keyed_id(PyObject* self) { return to_py_str(Borrowed<KeyedHarnessHandle>(self)->id); }
Ref keyed_repr(PyObject* self) { return to_py_str(fmt::format("Harness(id={})", Borrowed<KeyedHarnessHandle>(self)->id)); }

}  // namespace

// The lookup gives an optional target, which moves into the adapter together with the key. The
// raise must not return, because the target is dereferenced after it.
harness::LoopStrategyPtr guest_loop_for_key(const std::string& key) {
  auto target = guest::lookup_guest_factory(kLoopKind, key);
  if (!target) {
    raise(PyExc_KeyError, fmt::format("no loop_strategy registered with key {}; register one via "
                                      "guest.register_loop_strategy_factory()",
                                      key));
  }
  return std::make_shared<guest::GuestLoopStrategyAdapter>(key, std::move(*target));
}

// Tries the built-in cap before the registry, with three outcomes: "iteration_cap:32" gives a cap
// of 32, a malformed cap key gives ValueError, and a key of another form goes on to the registry.
// A target registered under a key that reads as a cap is therefore not reached from here.
harness::TerminationStrategyPtr guest_termination_for_key(const std::string& key) {
  auto cap = harness::iteration_cap_from_key(key);
  if (!cap) raise(PyExc_ValueError, cap.error());
  // Two layers are unwrapped: the first star opens the result, already known to be no error, and
  // the second the optional number. An empty optional means that the key does not ask for a cap.
  if (*cap) return std::make_shared<harness::IterationCapTermination>(**cap);
  auto target = guest::lookup_guest_factory(kTerminationKind, key);
  if (!target) {
    raise(PyExc_KeyError, fmt::format("no termination registered with key {}; register one via "
                                      "guest.register_termination_factory() or use \"iteration_cap[:<N>]\"",
                                      key));
  }
  return std::make_shared<guest::GuestTerminationAdapter>(key, std::move(*target));
}

// Has no tp_new slot; from_spec is the way to an instance, and it is static because no instance
// exists yet when it is called.
ClassSpec ClassTraits<KeyedHarnessHandle>::spec() {
  ClassSpec s;
  s.name = "Harness";
  s.submodule = "harness";
  s.doc =
      "Harness wrapper backed by a shared harness dispatcher. Construct it with\n"
      "`Harness.from_spec(spec, loop_key, termination_key)` and drive it with the\n"
      "asynchronous `run()` coroutine.";
  s.frozen = false;
  s.methods = {
      static_method<keyed_from_spec>(
          "from_spec", "(spec, loop_key, termination_key)",
          "Build a runnable harness from a spec, a registered loop strategy key and a\n"
          "termination key. \"iteration_cap:<N>\" (for example \"iteration_cap:32\") selects the\n"
          "built-in `IterationCapTermination` with cap N, plain \"iteration_cap\" means a cap\n"
          "of 100, and any other termination key is looked up in the guest registry under\n"
          "the kind \"termination\"."),
      method<keyed_run>("run", "($self)",
                        "Run the harness loop. Resolves to the final working-memory value converted\n"
                        "from JSON to a Python object; a failed run raises `HarnessError`.")};
  s.getters = {getter<keyed_id>("id")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<keyed_repr>)}};
  return s;
}

// Must run after both submodules are attached to the parent. Each is handled on its own, so a
// missing one does not keep the other from being extended.
void register_harness_extras(Module& parent) {
  // Adding the class rebinds `Harness` in the submodule, where build_harness had put the
  // constructible class; run in the opposite order, the constructible one would hold the name.
  if (std::optional<Module> harness = submodule_of(parent, "harness")) harness->add_class<KeyedHarnessHandle>();
  if (std::optional<Module> guest = submodule_of(parent, "guest")) {
    guest->add_function(function<register_kind<kLoopKind, kLoopName>>(
        kLoopName, "(key, target)",
        "Register a Python class or instance implementing the loop strategy's\n"
        "`step(state)` under `key`. It is stored under the kind \"loop_strategy\" in the\n"
        "shared GUESTS registry, where `Harness.from_spec` finds it."));
    guest->add_function(function<register_kind<kTerminationKind, kTerminationName>>(
        kTerminationName, "(key, target)",
        "Register a Python class or instance implementing the termination strategy's\n"
        "`should_terminate(state)` under `key`. It is stored under the kind \"termination\"\n"
        "in the shared GUESTS registry, where `Harness.from_spec` finds it."));
  }
}

}  // namespace kelvo::py
