// Test-only classes over the binding layer: a non-frozen counter with a constructor, a
// class without one, a frozen enumeration and functions that fail in the ways the layer
// must contain.
#include <stdexcept>
#include <string>
#include <thread>

#include "py/frame/args.hpp"
#include "py/frame/class.hpp"
#include "py/frame/event_bridge.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/guest/subscriber.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/gil.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"

#include <atomic>
#include <chrono>
#include <boost/asio/this_coro.hpp>
#include "py/frame/json_bridge.hpp"
#include "py/frame/version.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"

namespace kelvo::py {

// The native value inside a Python Counter. Methods reach it through Borrowed for shared access or
// BorrowedMut for exclusive access, and hold that access for as long as the guard lives.
struct Counter {
  std::uint32_t value = 0;
  std::string label;
};

// Its class has no Py_tp_new slot, so the module hands out instances through make_opaque.
struct Opaque {
  int unused = 0;
};

enum class Color { Red, Green, Blue };
struct ColorValue {
  Color c;
};

// The order of entries matters: the index given to a.get or a.get_or is the position in this
// table. Entries made with opt may be left out by the caller.
constexpr Param kCounterParams[] = {{"value"}, opt("label")};

// A missing label becomes the empty string. This returns a raw PyObject* where the other handlers
// return Ref, because new_trampoline wraps it for the tp_new slot.
PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Counter", kCounterParams, args, kwargs);
  return new_instance_of(type, Counter{a.get<std::uint32_t>(0), a.get_or<std::string>(1, "")});
}

Ref counter_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Counter.get", {}, args, nargs, kwnames);
  Borrowed<Counter> c(self);
  return to_py(c->value);
}

constexpr Param kAddParams[] = {{"n"}};
Ref counter_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Counter.add", kAddParams, args, nargs, kwnames);
  // The argument is converted before exclusive access is taken, so no conversion runs while the
  // counter is locked for writing.
  std::uint32_t n = a.get<std::uint32_t>(0);
  BorrowedMut<Counter> c(self);
  // Unsigned arithmetic wraps: 4294967295 plus 1 gives 0, with no error.
  c->value += n;
  return to_py(c->value);
}

// Shared by the functions below that take a single fn argument.
constexpr Param kFnParams[] = {{"fn"}};
// Holds shared access while calling back into Python.
Ref counter_read_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Counter.read_with", kFnParams, args, nargs, kwnames);
  // The guard is not read; it is here for its lifetime, which spans the call, so fn meets a
  // counter that is already borrowed when it uses the same object.
  Borrowed<Counter> c(self);
  return check(PyObject_CallNoArgs(a[0]));
}
// Holds exclusive access while calling back into Python.
Ref counter_update_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Counter.update_with", kFnParams, args, nargs, kwnames);
  BorrowedMut<Counter> c(self);
  // If fn raises, check throws and the increment below is skipped, so the value moves only after a
  // successful callback.
  Ref r = check(PyObject_CallNoArgs(a[0]));
  c->value += 1;
  return r;
}

Ref counter_label(PyObject* self) {
  Borrowed<Counter> c(self);
  return to_py(c->label);
}

Ref counter_repr(PyObject* self) {
  Borrowed<Counter> c(self);
  return to_py_str("Counter(" + std::to_string(c->value) + ")");
}

template <>
struct ClassTraits<Counter> {
  static ClassSpec spec() {
    ClassSpec s;
    s.name = "Counter";
    s.submodule = "frame_test";
    s.doc = "A counter that can be read and advanced.";
    s.text_signature = "(value, label=None)";
    // add and update_with change the value in place, which a frozen class would not allow.
    s.frozen = false;
    s.methods = {method<counter_get>("get", "($self)"), method<counter_add>("add", "($self, n)", "Adds n."),
                 method<counter_read_with>("read_with", "($self, fn)"),
                 method<counter_update_with>("update_with", "($self, fn)")};
    s.getters = {getter<counter_label>("label")};
    // Slots are stored as void*, so the compiler cannot check that a function fits its slot. Each
    // trampoline must match the C signature of the slot id beside it.
    s.slots = {{Py_tp_new, reinterpret_cast<void*>(&new_trampoline<counter_new>)},
               {Py_tp_repr, reinterpret_cast<void*>(&unary_trampoline<counter_repr>)}};
    return s;
  }
};

template <>
struct ClassTraits<Opaque> {
  static ClassSpec spec() {
    ClassSpec s;
    s.name = "Opaque";
    s.submodule = "frame_test";
    s.doc = "";
    return s;
  }
};

// Ordering operators and foreign types give NotImplemented, which lets Python try the other
// operand before it falls back or raises TypeError. Only b is checked, since the slot is called
// with an instance of this class as a.
Ref color_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_instance<ColorValue>(b)) return Ref::borrow(Py_NotImplemented);
  bool eq = unchecked_value<ColorValue>(a).c == unchecked_value<ColorValue>(b).c;
  // One comparison serves both operators. For Red != Blue, eq is false and op == Py_EQ is false,
  // so the two agree and the answer is True.
  return Ref::borrow((eq == (op == Py_EQ)) ? Py_True : Py_False);
}
// Follows the declaration order of Color: Red is 0, Green 1, Blue 2. Reordering the enumerators
// changes what Python sees.
Ref color_int(PyObject* self) { return to_py(static_cast<int>(unchecked_value<ColorValue>(self).c)); }

template <>
struct ClassTraits<ColorValue> {
  static ClassSpec spec() {
    ClassSpec s;
    s.name = "Color";
    s.submodule = "frame_test";
    s.doc = "";
    s.slots = {{Py_tp_richcompare, reinterpret_cast<void*>(&richcompare_trampoline<color_richcompare>)},
               {Py_nb_int, reinterpret_cast<void*>(&unary_trampoline<color_int>)}};
    // The attributes are given as functions, not objects, because an instance can be made only
    // once its type exists.
    s.class_attrs = {{"Red", [] { return new_instance(ColorValue{Color::Red}); }},
                     {"Green", [] { return new_instance(ColorValue{Color::Green}); }},
                     {"Blue", [] { return new_instance(ColorValue{Color::Blue}); }}};
    return s;
  }
};

// Throws an ordinary C++ exception with no Python error set, unlike the PyErrorSet path used by
// the other handlers.
Ref fn_panic(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  throw std::runtime_error("boom from native code");
}

constexpr Param kTakeParams[] = {{"count"}, opt("name"), opt("flag")};
Ref fn_take(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("take", kTakeParams, args, nargs, kwnames);
  std::uint32_t count = a.get<std::uint32_t>(0);
  std::string name = a.get_or<std::string>(1, "none");
  bool flag = a.get_or<bool>(2, false);
  // The "O" format takes its own reference, so passing the borrowed Py_True or Py_False is
  // correct. take(3) gives (3, "none", False).
  return check(Py_BuildValue("(IsO)", count, name.c_str(), flag ? Py_True : Py_False));
}

constexpr Param kCounterArg[] = {{"counter"}};
Ref fn_value_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("value_of", kCounterArg, args, nargs, kwnames);
  try {
    Borrowed<Counter> c(a[0]);
    return to_py(c->value);
  } catch (const PyErrorSet&) {
    // Adds the argument's context to the error already set. This call has to leave by throwing, as
    // no return follows it.
    a.prefix_type_error(0);
  }
}

Ref fn_make_opaque(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return new_instance(Opaque{}); }

// Drops a reference from a thread that does not hold the GIL.
Ref fn_drop_elsewhere(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("drop_elsewhere", kFnParams, args, nargs, kwnames);
  // Allocated on the heap so that the other thread decides when the destructor runs.
  auto* held = new GuestRef(a[0]);
  // The GIL is released around the join: if dropping the reference needs it, a join that still
  // held it would wait forever.
  Py_BEGIN_ALLOW_THREADS
  std::thread([held] { delete held; }).join();
  Py_END_ALLOW_THREADS
  return Ref::borrow(Py_None);
}

constexpr Param kObjParam[] = {{"obj"}};
// Python -> native JSON -> Python.
Ref fn_json_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("json_roundtrip", kObjParam, args, nargs, kwnames);
  return json_to_py(py_to_json(a[0]));
}
// Python -> native JSON -> compact text.
Ref fn_json_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("json_text", kObjParam, args, nargs, kwnames);
  return to_py_str(json::dump(py_to_json(a[0])));
}
constexpr Param kTextParam[] = {{"text"}};
Ref fn_parse_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("parse_version", kTextParam, args, nargs, kwnames);
  semver::Version v = parse_version(a[0]);
  // "K" reads an unsigned long long from the variable arguments, which are not converted to fit
  // the format, hence the casts. "1.2.3-rc.1+b5" gives (1, 2, 3, "rc.1", "b5").
  return check(Py_BuildValue("(KKKss)", static_cast<unsigned long long>(v.major),
                             static_cast<unsigned long long>(v.minor), static_cast<unsigned long long>(v.patch),
                             v.pre.c_str(), v.build.c_str()));
}

// Atomic because sleeping tasks add to it on runtime threads while Python reads it. It is not
// reset, so a test has to compare the count before and after.
std::atomic<int> native_cancellations{0};

constexpr Param kMsParam[] = {{"ms"}};
// Sleeps natively, then returns ms; counts cancellations it observed.
Ref fn_sleep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("sleep", kMsParam, args, nargs, kwnames);
  auto ms = a.get<std::uint32_t>(0);
  // ms is a parameter, not a capture: parameters are copied into the coroutine frame, while
  // captures stay in the lambda object, which is gone once this function returns. The other work
  // lambdas follow the same rule.
  auto work = [](std::uint32_t ms) -> Task<CompletionPtr> {
    try {
      co_await runtime::sleep(std::chrono::milliseconds(ms));
    } catch (...) {
      // Counts any exception that leaves the sleep, then rethrows it so that the task still ends
      // as interrupted and not as a normal return.
      native_cancellations.fetch_add(1);
      throw;
    }
    // The Python int is made inside the completion because the coroutine body does not take the
    // GIL.
    co_return completion([ms] { return to_py(ms); });
  };
  return spawn_awaitable(work(ms));
}
Ref fn_cancellations(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return to_py(native_cancellations.load()); }

Ref fn_noop(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  // Has no co_await, so the work finishes in its first step without being suspended.
  auto work = []() -> Task<CompletionPtr> { co_return completion([] { return Ref::borrow(Py_None); }); };
  return spawn_awaitable(work());
}

// Native work that throws: the awaitable raises the internal-failure exception.
Ref fn_fail_async(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  auto work = []() -> Task<CompletionPtr> {
    throw std::runtime_error("native task blew up");
    // Not reached, but the co_return makes this lambda a coroutine. Without it the exception would
    // come straight out of work() instead of out of the running task.
    co_return nullptr;
  };
  return spawn_awaitable(work());
}

// Calls fn() on a native task (so a coroutine it returns runs through the bridge), awaits
// the coroutine natively and returns its result; a raised exception comes back as
// RuntimeError "{type}: {str}".
Ref fn_call_coroutine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("call_coroutine", kFnParams, args, nargs, kwnames);
  GuestRef fn(a[0]);
  // What the coroutine gave: its value, or the exception it raised.
  struct Outcome {
    // A null value marks failure. A coroutine that returns None still gives a non-null object
    // here, so it counts as success.
    GuestRef value;
    GuestRef error;
  };
  auto work = [](GuestRef fn) -> Task<CompletionPtr> {
    auto [tx, rx] = runtime::oneshot::channel<Outcome>();
    auto sender = std::make_shared<runtime::oneshot::Sender<Outcome>>(std::move(tx));
    std::shared_ptr<CoroutineHandoff> handoff;
    std::string error;
    {
      // The GIL is held only in this block and is released before the co_await below. Keeping it
      // across the suspension would stop the Python loop from running the coroutine being waited
      // for.
      WithGil gil;
      try {
        Ref coro = check(PyObject_CallNoArgs(fn.get()));
        handoff = CoroutineHandoff::start(coro.get(), [sender](PyObject* value, PyObject* exception) {
          (void)sender->send(Outcome{GuestRef(value), GuestRef(exception)});
        });
      } catch (const PyErrorSet&) {
        // Reached when fn raises or the handoff cannot start. The pending error is turned into
        // text while the GIL is still held, and handoff stays null, which the check below uses as
        // its signal.
        error = take_pending_description();
      }
    }
    if (!handoff) co_return completion([error]() -> Ref { raise(PyExc_RuntimeError, error); });
    auto got = co_await rx.recv();
    if (!got) {
      // Cancelled while waiting (or the loop dropped the coroutine): the Python task goes too.
      handoff->cancel();
      throw boost::system::system_error(got.error());
    }
    Outcome out = std::move(*got);
    // The outcome is captured by value because the completion outlives this coroutine's locals.
    co_return completion([out]() -> Ref {
      if (out.value) return out.value.ref();
      raise(PyExc_RuntimeError, describe_exception(out.error.get()));
    });
  };
  return spawn_awaitable(work(std::move(fn)));
}

// An awaitable whose very first step waits for fn() the way a synchronous native interface does
// (a workflow predicate, a bus subscriber); it answers fn's truth.
Ref fn_sync_guest_first(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("sync_guest_first", kFnParams, args, nargs, kwnames);
  auto work = [](GuestRef fn) -> Task<CompletionPtr> {
    // Stays false when the guest call fails, since the result of that call is discarded below.
    bool answer = false;
    // Capturing answer by reference is sound because call_guest_sync blocks until the call is
    // over, so the frame is still there when this runs.
    auto read = [&answer](PyObject* value) {
      // PyObject_IsTrue gives -1 when the truth test itself raises. That counts as false, and the
      // error is cleared so that it does not leak into later Python calls.
      answer = PyObject_IsTrue(value) == 1;
      PyErr_Clear();
      return guest::GuestResult(boost::system::in_place_value, json::Value());
    };
    (void)guest::call_guest_sync(std::move(fn), "", [] { return std::vector<Ref>{}; }, guest::Resolve::Target, read);
    co_return completion([answer] { return to_py(answer); });
  };
  return spawn_awaitable(work(GuestRef(a[0])));
}

constexpr Param kFnValueParams[] = {{"fn"}, {"value"}};
// An awaitable that calls fn(value) as a guest call and answers what it returned.
Ref fn_guest_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("guest_call", kFnValueParams, args, nargs, kwnames);
  auto work = [](GuestRef fn, json::Value value) -> Task<CompletionPtr> {
    // The argument builder refers to value in this coroutine's frame, which stays alive because
    // the call is awaited in the same expression.
    guest::GuestResult r =
        co_await guest::invoke_guest(std::move(fn), "", [&value] { return std::vector<Ref>{json_to_py(value)}; },
                                     guest::Resolve::Target);
    co_return completion([r = std::move(r)]() -> Ref {
      // raise leaves by throwing, so the dereference below is reached only with a value present.
      if (!r) raise(PyExc_RuntimeError, r.error().text);
      return json_to_py(*r);
    });
  };
  // value is turned into JSON here, on the calling thread, so an object that cannot be converted
  // fails at once and not through the awaitable.
  return spawn_awaitable(work(GuestRef(a[0]), py_to_json(a[1])));
}

// Blocks the calling thread (without the GIL) on the bindings runtime.
Ref fn_block_sleep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("block_sleep", kMsParam, args, nargs, kwnames);
  auto ms = a.get<std::uint32_t>(0);
  auto work = [](std::uint32_t ms) -> Task<std::uint32_t> {
    co_await runtime::sleep(std::chrono::milliseconds(ms));
    co_return ms;
  };
  // The result is a plain number and the calling thread has the GIL again by now, so no completion
  // is needed.
  return to_py(block_on_bindings(work(ms)));
}

// Blocks on the bindings runtime from one of its own threads: must be refused, not hang.
Ref fn_nested_block(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  auto inner = []() -> Task<std::string> {
    // The refusal arrives as a pending Python error, so the GIL must be held for the call and for
    // reading the description. Nothing in this scope suspends, so the lock is taken and released
    // on the same thread.
    WithGil gil;
    try {
      auto nested = []() -> Task<int> { co_return 1; };
      block_on_bindings(nested());
      // A distinct text, so a test can tell a nested block that went through from one that was
      // refused.
      co_return std::string("not refused");
    } catch (const PyErrorSet&) {
      co_return take_pending_description();
    }
  };
  return to_py(block_on_bindings(inner()));
}

constexpr Param kBusParams[] = {{"callback"}, {"threads"}, {"events"}};
// Native threads and the calling Python thread emit on one bus whose subscriber is the
// Python callback; returns how many events were emitted in all.
Ref fn_bus_stress(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("bus_stress", kBusParams, args, nargs, kwnames);
  GuestRef callback(a[0]);
  auto threads = a.get<std::uint32_t>(1);
  auto events = a.get<std::uint32_t>(2);
  EventBus bus;
  // The std::get here throws for any other event kind; this bus only ever carries AgentTurn.
  bus.subscribe(python_subscriber(callback, [](const Event& e) {
    return to_py_str(std::get<events::AgentTurn>(e.kind).agent_id);
  }));
  auto turn = [](const char* who) { return EventKind(events::AgentTurn{who}); };
  std::vector<std::thread> workers;
  {
    // Workers start without the GIL held here, so their callbacks can run while later threads are
    // still being created.
    WithoutGil nogil;
    for (std::uint32_t t = 0; t < threads; ++t) {
      // bus and turn are captured by reference, so all workers must be joined before this function
      // returns.
      workers.emplace_back([&bus, events, &turn] {
        for (std::uint32_t i = 0; i < events; ++i) bus.emit(turn("native"));
      });
    }
  }
  // The calling thread has the GIL again and competes with the workers, going through
  // emit_from_python instead of bus.emit.
  for (std::uint32_t i = 0; i < events; ++i) emit_from_python(bus, turn("python"));
  {
    // Joining with the GIL held would deadlock: a worker waiting for it to run the callback could
    // never finish.
    WithoutGil nogil;
    for (auto& w : workers) w.join();
  }
  // The extra one is the calling thread: 4 threads with 100 events each give 500.
  return to_py((threads + 1) * events);
}

// Has static storage because CPython keeps a pointer to it for as long as the module lives. The
// method table is null, as functions are added one by one during initialisation.
PyModuleDef def = {PyModuleDef_HEAD_INIT, "_frame_test", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace kelvo::py

// The name after PyInit_ must match the module name for the import to find it, and default
// visibility keeps the symbol exported when the build hides others.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__frame_test() {
  using namespace kelvo::py;
  // No C++ exception may cross into the interpreter, so the body runs inside guard, with a null
  // pointer as the result on failure.
  return guard(
      [] {
        Module m(check(PyModule_Create(&def)));
        install_shutdown_hook(m.get());
        m.add_class<Counter>();
        m.add_class<Opaque>();
        m.add_class<ColorValue>();
        // The second string is the signature shown to Python. It is written by hand and has to be
        // kept in step with the parameter table of the function.
        m.add_function(function<fn_panic>("panic", "()"));
        m.add_function(function<fn_take>("take", "(count, name=None, flag=None)"));
        m.add_function(function<fn_value_of>("value_of", "(counter)"));
        m.add_function(function<fn_make_opaque>("make_opaque", "()"));
        m.add_function(function<fn_drop_elsewhere>("drop_elsewhere", "(fn)"));
        m.add_function(function<fn_json_roundtrip>("json_roundtrip", "(obj)"));
        m.add_function(function<fn_json_text>("json_text", "(obj)"));
        m.add_function(function<fn_parse_version>("parse_version", "(text)"));
        m.add_function(function<fn_sleep>("sleep", "(ms)"));
        m.add_function(function<fn_cancellations>("cancellations", "()"));
        m.add_function(function<fn_noop>("noop", "()"));
        m.add_function(function<fn_fail_async>("fail_async", "()"));
        m.add_function(function<fn_call_coroutine>("call_coroutine", "(fn)"));
        m.add_function(function<fn_sync_guest_first>("sync_guest_first", "(fn)"));
        m.add_function(function<fn_guest_call>("guest_call", "(fn, value)"));
        m.add_function(function<fn_block_sleep>("block_sleep", "(ms)"));
        m.add_function(function<fn_nested_block>("nested_block", "()"));
        m.add_function(function<fn_bus_stress>("bus_stress", "(callback, threads, events)"));
        // m gives up its own reference when it goes out of scope, so the importer is handed a new
        // one.
        return m.get() ? Py_NewRef(m.get()) : nullptr;
      },
      static_cast<PyObject*>(nullptr));
}
