/*
 * Runs an agent loop's step and stop decisions in registered Python objects. Each call sends a
 * snapshot of the harness state as a dict and maps the answer to a step outcome or a verdict. The
 * adapters that work by key pass the default state view and read the answer as JSON, while the
 * factory ones ask for a smaller view. They also part on failure: the keyed termination turns it
 * into a stop verdict, and the other three return an error.
 */
#include "py/guest/harness_adapters.hpp"

#include <fmt/format.h>

#include "py/frame/keys.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/guest/object_call.hpp"
#include "py/harness_classes.hpp"
#include "py/strategy_classes.hpp"

namespace kelvo::py::guest {
namespace {

void set(PyObject* dict, const char* key, const Ref& value) { set_item(dict, key, value.get()); }

// A key kept for the life of the process, hashed once.
PyObject* interned(const char* text) {
  PyObject* key = PyUnicode_InternFromString(text);
  // Throwing here also keeps a null key out of the static pointers that use this function: a
  // static whose initializer throws is initialized again on the next pass.
  if (key == nullptr) rethrow_pending();
  return key;
}

// Python's truth of a JSON value, as a `done` flag reads.
bool truthy(const json::Value& v) {
  // Follows Python's rules: 0, 0.0, "" and empty containers are false, while "0", "false" and [0]
  // are true because only emptiness counts for strings and arrays.
  switch (v.type()) {
    case json::Value::value_t::null: return false;
    case json::Value::value_t::boolean: return v.get<bool>();
    case json::Value::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::Value::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::Value::value_t::number_float: return v.get<double>() != 0.0;
    case json::Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::Value::value_t::array:
    case json::Value::value_t::object: return !v.empty();
    default: return true;
  }
}

// Booleans stop by value, strings when not empty, and objects by their flags. Other values keep
// the loop going, so a bare 1 does not stop it.
harness::Verdict read_guest_verdict(const json::Value& v) {
  bool stop = false;
  if (v.is_boolean()) {
    stop = v.get<bool>();
  } else if (v.is_string()) {
    stop = !v.get_ref<const std::string&>().empty();
  } else if (v.is_object()) {
    auto done = v.find("done");
    auto terminate = v.find("terminate");
    // The two flags are read differently: "done" goes by truth, "terminate" must be a real
    // boolean. {"done": 1} stops the loop, {"terminate": 1} does not.
    stop = (done != v.end() && truthy(*done)) || (terminate != v.end() && terminate->is_boolean() && terminate->get<bool>());
  }
  return stop ? harness::Verdict::stop("guest") : harness::Verdict::keep_going();
}

}  // namespace

// The views are cumulative: Counters gives the two counters, WithWorkingMemory adds the working
// memory, and any other view adds the history. The early returns skip the conversion of what the
// caller did not ask for.
Ref harness_state_to_dict(const harness::HarnessState& state, StateView view) {
  Ref d = check(PyDict_New());
  set(d.get(), "iteration", to_py(state.iteration));
  set(d.get(), "remaining_tokens", to_py(state.remaining_tokens));
  if (view == StateView::Counters) return d;
  set(d.get(), "working_memory", json_to_py(state.working_memory));
  if (view == StateView::WithWorkingMemory) return d;
  // Every step gets a new list of new dicts, and the whole history is converted each time:
  // what each entry costs is paid for every entry of every step, so an entry is built as
  // directly as Python builds a dict display (keys made and hashed once for the process, the
  // list sized up front, a run of equal outcomes sharing one immutable str).
  static PyObject* const kIteration = interned("iteration");
  static PyObject* const kOutcome = interned("outcome");
  static PyObject* const kTimestamp = interned("timestamp_ms");
  // The list starts with n empty slots, which the loop must fill before Python code sees it.
  Ref history = check(PyList_New(static_cast<Py_ssize_t>(state.history.size())));
  Ref outcome;
  // Points at the outcome last converted, inside state.history, which must not change during the
  // loop. Only neighbours are compared: outcomes a, a, b, a make three str objects.
  const std::string* outcome_of = nullptr;
  Py_ssize_t i = 0;
  // Entries are copies of one dict with these keys (a copy clones the key table whole).
  Ref shape = check(PyDict_New());
  // None only reserves the key. Each entry replaces the three values below, so a key added here
  // needs its own assignment in the loop.
  check_status(PyDict_SetItem(shape.get(), kIteration, Py_None));
  check_status(PyDict_SetItem(shape.get(), kOutcome, Py_None));
  check_status(PyDict_SetItem(shape.get(), kTimestamp, Py_None));
  for (const harness::StepEvent& e : state.history) {
    // A copy per entry keeps them independent: Python code that edits one step's dict does not
    // alter another's.
    Ref entry = check(PyDict_Copy(shape.get()));
    if (outcome_of == nullptr || *outcome_of != e.outcome) {
      outcome = to_py_str(e.outcome);
      outcome_of = &e.outcome;
    }
    check_status(PyDict_SetItem(entry.get(), kIteration, to_py(e.iteration).get()));
    check_status(PyDict_SetItem(entry.get(), kOutcome, outcome.get()));
    check_status(PyDict_SetItem(entry.get(), kTimestamp, to_py(e.timestamp_ms).get()));
    // PyList_SET_ITEM takes over the reference, so the entry has to be released; keeping it in the
    // Ref as well would drop it twice.
    PyList_SET_ITEM(history.get(), i++, entry.release());
  }
  set(d.get(), "history", history);
  return d;
}

// ---------------------------------------------------------------------------------------
// By key

Task<Result<harness::StepOutcome>> GuestLoopStrategyAdapter::step(const harness::HarnessState& state) {
  // Each what text brings its own separator, because the key is followed directly by it: key "k"
  // gives "guest loop_strategy k.step() raised: ..." or "guest loop_strategy k await: ...".
  auto fail = [this](std::string_view what, const GuestError& e) {
    return e.to_error(ErrorKind::Strategy, fmt::format("guest loop_strategy {}{}{}", key_, what, e.text));
  };
  GuestResult value = co_await invoke_guest(
      target_, "step", [&state] { return std::vector<Ref>{harness_state_to_dict(state)}; },
      Resolve::MethodOrFactoryOrTarget);
  if (!value) {
    const GuestError& f = value.error();
    switch (f.step) {
      case GuestStep::Call: co_return fail(".step() raised: ", f);
      case GuestStep::Inspect: co_return fail(" coroutine setup: ", f);
      case GuestStep::Await: co_return fail(" await: ", f);
      case GuestStep::Result: co_return fail(" result: ", f);
    }
  }
  // The call itself succeeded, but its value may still not describe an outcome. That is reported
  // as a Strategy error too, with a text that sets it apart from a raised exception.
  auto outcome = harness::read_guest_step_outcome(*value);
  if (!outcome) {
    co_return AgentError::strategy(
        fmt::format("guest loop_strategy {} returned invalid StepOutcome: {}", key_, outcome.error().message));
  }
  co_return std::move(*outcome);
}

Task<Result<harness::Verdict>> GuestTerminationAdapter::should_terminate(const harness::HarnessState& state) {
  // Every failure stops the loop.
  auto call = invoke_guest(
      target_, "should_terminate", [&state] { return std::vector<Ref>{harness_state_to_dict(state)}; },
      Resolve::MethodOrFactoryOrTarget);
  GuestResult value = co_await std::move(call);
  // The reason "guest_error" tells this stop from one the guest asked for, which carries "guest".
  if (!value) co_return harness::Verdict::stop("guest_error");
  co_return read_guest_verdict(*value);
}

// ---------------------------------------------------------------------------------------
// By factory

Task<Result<harness::StepOutcome>> FactoryLoopStrategy::step(const harness::HarnessState& state) {
  // This view leaves out the history, so the cost of a step's dict does not grow with the number
  // of steps taken.
  GuestResult value = co_await invoke_guest(
      target_, "step", [&state] { return std::vector<Ref>{harness_state_to_dict(state, StateView::WithWorkingMemory)}; },
      Resolve::MethodOrFactoryOrTarget);
  if (!value) {
    const GuestError& e = value.error();
    switch (e.step) {
      case GuestStep::Call:
        co_return e.to_error(ErrorKind::Internal, fmt::format("py loop step: {}", e.text));
      case GuestStep::Result:
        co_return e.to_error(ErrorKind::Internal, fmt::format("py loop step result: {}", e.text));
      case GuestStep::Inspect:
      case GuestStep::Await:
        co_return await_failure(e);
    }
  }
  co_return harness::read_lenient_step_outcome(std::move(*value));
}

Task<Result<harness::Verdict>> FactoryTermination::should_terminate(const harness::HarnessState& state) {
  // The truth test of the answer is user code (__bool__): it runs where the call ran.
  auto verdict = std::make_shared<harness::Verdict>(harness::Verdict::keep_going());
  ReadResult read = [verdict](PyObject* r) -> GuestResult {
    // A Verdict is taken as it is, before the truth test, so its own reason is not replaced by
    // "done".
    if (is_instance<harness::Verdict>(r)) {
      *verdict = *Borrowed<harness::Verdict>(r);
    } else {
      // None, 0 and "" keep the loop going, "budget" stops it with the reason "budget", and 1
      // stops it with "done". A negative result means that the truth test raised.
      int truth = PyObject_IsTrue(r);
      // Tagged as Call so that a raising __bool__ is reported as "py should_terminate: ..." and
      // does not reach await_failure below.
      if (truth < 0) return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Call));
      if (truth == 0) {
        *verdict = harness::Verdict::keep_going();
      } else if (PyUnicode_Check(r)) {
        *verdict = harness::Verdict::stop(std::string(str_view(r)));
      } else {
        *verdict = harness::Verdict::stop("done");
      }
    }
    return GuestResult(boost::system::in_place_value, json::Value());
  };
  auto call = invoke_guest_reading(
      target_, "should_terminate",
      [&state] { return std::vector<Ref>{harness_state_to_dict(state, StateView::Counters)}; },
      Resolve::MethodOrFactoryOrTarget, read);
  GuestResult r = co_await std::move(call);
  if (!r) {
    const GuestError& e = r.error();
    if (e.step == GuestStep::Call) {
      co_return e.to_error(ErrorKind::Internal, fmt::format("py should_terminate: {}", e.text));
    }
    co_return await_failure(e);
  }
  // Reached only after the reader succeeded, and each of its successful paths has set the verdict.
  co_return *verdict;
}

}  // namespace kelvo::py::guest
