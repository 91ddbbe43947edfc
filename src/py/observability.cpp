// The `observability` submodule: trace events, the event bus and its streams, run trees and
// tracers.
#include <fmt/format.h>

#include "core/format.hpp"
#include "observability/attach.hpp"
#include "observability/file_sink.hpp"
#include "py/builders.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/event_bridge.hpp"
#include "py/guest/subscriber.hpp"
#include "py/frame/exceptions.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/frame/method.hpp"
#include "py/frame/made_once.hpp"
#include "py/guest/registry.hpp"
#include "py/guest/tracer_adapter.hpp"
#include "py/held_item.hpp"
#include "py/observability_classes.hpp"

namespace kelvo::py {

namespace obs = kelvo::observability;

namespace {

using CallArgs = PyObject* const*;

Ref none() { return Ref::borrow(Py_None); }

Ref to_py_list(const std::vector<std::string>& lines) { return to_py(lines); }

// ---------------------------------------------------------------------------------------
// Event

Ref event_timestamp(PyObject* self) { return to_py(Borrowed<Event>(self)->timestamp_ms); }
Ref event_kind(PyObject* self) { return to_py_str(event_kind_name(Borrowed<Event>(self)->kind)); }
Ref event_run_id(PyObject* self) { return to_py(Borrowed<Event>(self)->run_id); }
Ref event_parent_run_id(PyObject* self) { return to_py(Borrowed<Event>(self)->parent_run_id); }
Ref event_tags(PyObject* self) { return to_py(Borrowed<Event>(self)->tags); }

// Serialises the event and parses the text back, then converts the parsed value to Python objects.
// The event is borrowed only while it is being serialised.
Ref event_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Event.to_dict", {}, args, nargs, kwnames);
  json::Value sorted;
  try {
    // Through a sorted map, so the dict lists its keys in byte order at every level.
    auto parsed = json::parse(json::dump(to_json(*Borrowed<Event>(self))));
    if (!parsed) raise(PyExc_RuntimeError, parsed.error().to_string());
    sorted = std::move(*parsed);
  } catch (const std::exception& e) {
    // Failures while converting, dumping or parsing reach Python as a RuntimeError carrying the
    // original text.
    raise(PyExc_RuntimeError, e.what());
  }
  // Stands outside the try block, so an error raised while building the Python objects keeps its
  // own type.
  return json_to_py(sorted);
}

// An event at timestamp 5 with run id r1 ends in ts=5, run=Some("r1")); without a run id it ends
// in run=None). The run id is quoted, so an id that reads None cannot be taken for a missing one.
Ref event_repr(PyObject* self) {
  Borrowed<Event> e(self);
  const std::string run = e->run_id ? fmt::format("Some({})", text::debug_quote(*e->run_id)) : std::string("None");
  return to_py_str(fmt::format("Event(kind={}, ts={}, run={})", event_kind_name(e->kind), e->timestamp_ms, run));
}

// ---------------------------------------------------------------------------------------
// EventBus

PyObject* bus_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("EventBus", {}, args, kwargs);
  return new_instance_of(type, EventBusHandle{});
}

// Returns a copy so that the borrow of self is over before the caller subscribes or emits, which
// can run Python callbacks that use the same bus. This works only because copies of the handle
// share their state: attach_tracer sets the traced flag through one copy and emit reads it through
// another. A new field of the handle has to be shared in the same way.
EventBusHandle bus_of(PyObject* self) { return *Borrowed<EventBusHandle>(self); }

// Copies the event into a new Python object. It is the converter given to python_subscriber, so
// the callback gets an object that does not point into the event being delivered.
Ref make_event(const Event& e) { return new_instance(Event(e)); }

constexpr Param kCallbackParam[] = {{"callback"}};
// Wraps the callback as a native subscriber first and only then registers it. The class offers no
// way to unsubscribe, so a callback should be expected to stay with the bus.
Ref bus_subscribe(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("EventBus.subscribe", kCallbackParam, args, nargs, kwnames);
  EventBusHandle h = bus_of(self);
  EventBus::Subscriber subscriber = python_subscriber(GuestRef(a[0]), &make_event);
  subscribe_from_python([&] { h.bus.subscribe(std::move(subscriber)); });
  return none();
}

// The stream is opened during this call, not at the first read, so events emitted between the two
// are queued and not lost.
Ref bus_stream(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("EventBus.stream", {}, args, nargs, kwnames);
  EventBusHandle h = bus_of(self);
  obs::EventStreamPtr stream;
  // Opening a stream registers with the bus too, so it goes through the same wrapper as
  // bus_subscribe.
  subscribe_from_python([&] { stream = obs::EventStream::open(h.bus); });
  return new_instance(EventStreamHandle{std::move(stream)});
}

// Common exit of the typed emit helpers. The traced flag is read at each emission, so a tracer
// attached later affects the events that follow without the bus being rebuilt. emit_run bypasses
// this helper because it also passes run ids, but it reads the same flag.
void emit(const EventBusHandle& h, EventKind kind) { emit_from_python(h.bus, std::move(kind), h.traced->load()); }

constexpr Param kToolInvokedParams[] = {{"tool_id"}, {"args_hash"}, {"elapsed_ms"}, {"ok"}};
Ref bus_emit_tool_invoked(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("EventBus.emit_tool_invoked", kToolInvokedParams, args, nargs, kwnames);
  // Elements of a braced initialiser are evaluated from left to right, so with several bad
  // arguments the first one is reported. The order also has to match the field order of
  // ToolInvoked: args_hash and elapsed_ms have the same type, and swapping them would still
  // compile.
  events::ToolInvoked e{a.get<std::string>(0), a.get<std::uint64_t>(1), a.get<std::uint64_t>(2), a.get<bool>(3)};
  emit(bus_of(self), std::move(e));
  return none();
}

constexpr Param kAgentTurnParams[] = {{"agent_id"},   {"input_tokens"},         {"output_tokens"},
                                      {"elapsed_ms"}, opt("reasoning_tokens"), opt("cached_tokens")};
// Fills the event by field name because two of its fields are optional.
Ref bus_emit_agent_turn(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("EventBus.emit_agent_turn", kAgentTurnParams, args, nargs, kwnames);
  events::AgentTurn e;
  e.agent_id = a.get<std::string>(0);
  e.input_tokens = a.get<std::uint32_t>(1);
  e.output_tokens = a.get<std::uint32_t>(2);
  e.elapsed_ms = a.get<std::uint64_t>(3);
  // An omitted count keeps the value that AgentTurn starts with. The signature text states that
  // default as 0, so the two have to agree.
  if (a.given(4)) e.reasoning_tokens = a.get<std::uint32_t>(4);
  if (a.given(5)) e.cached_tokens = a.get<std::uint32_t>(5);
  emit(bus_of(self), std::move(e));
  return none();
}

constexpr Param kWorkflowStepParams[] = {{"workflow_id"}, {"step_id"}, {"step_kind"}, {"elapsed_ms"}, {"ok"}};
// The three leading arguments are all strings, so only their position tells the workflow, the step
// and the kind of step apart. The step kind is passed on as given, without being compared with a
// list of known kinds.
Ref bus_emit_workflow_step(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("EventBus.emit_workflow_step", kWorkflowStepParams, args, nargs, kwnames);
  events::WorkflowStep e{a.get<std::string>(0), a.get<std::string>(1), a.get<std::string>(2), a.get<std::uint64_t>(3),
                         a.get<bool>(4)};
  emit(bus_of(self), std::move(e));
  return none();
}

constexpr Param kEmitRunParams[] = {{"event_kind"}, opt("run_id"), opt("parent_run_id")};
// Emits an event under run ids chosen by the caller, which the typed helpers do not allow. It
// accepts a single kind, "backpressure", with a fixed payload.
Ref bus_emit_run(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("EventBus.emit_run", kEmitRunParams, args, nargs, kwnames);
  std::string kind = a.get<std::string>(0);
  auto run_id = a.get_opt<std::string>(1);
  auto parent = a.get_opt<std::string>(2);
  // Comes after all three arguments have been read, so a run_id of the wrong type is reported
  // before an unsupported kind. The comparison is exact, so "Backpressure" is refused.
  if (kind != "backpressure") raise(PyExc_RuntimeError, fmt::format("emit_run: use the typed helper for {}", kind));
  EventBusHandle h = bus_of(self);
  // A missing run id is replaced by "run-anonymous", so all such calls share one run id. A missing
  // parent gets no substitute and stays empty.
  emit_with_run_from_python(h.bus, events::Backpressure{"/python", 0, 0}, run_id.value_or("run-anonymous"),
                            std::move(parent), h.traced->load());
  return none();
}

constexpr Param kTracerParam[] = {{"tracer"}};
// Hooks up both halves of a tracer handle: the tracer itself and the builder whose runs it
// flushes.
Ref bus_attach_tracer(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("EventBus.attach_tracer", kTracerParam, args, nargs, kwnames);
  TracerHandle tracer = a.instance<TracerHandle>(0);
  EventBusHandle h = bus_of(self);
  // Set before the tracer is attached, so an event that reaches the new tracer is not emitted with
  // the flag still false. The handle copies share the flag, so this reaches the Python object's
  // own handle, and nothing in these methods clears it again.
  h.traced->store(true);
  // The builder is null for tracers made by tracer_from_factory, so attach_tracer has to be able
  // to take a null builder.
  subscribe_from_python([&] { obs::attach_tracer(h.bus, tracer.tracer, tracer.builder); });
  return none();
}

// ---------------------------------------------------------------------------------------
// EventStream

Ref stream_aiter(PyObject* self) {
  // The variable is not used afterwards: creating the borrow is what checks the type of self. An
  // asynchronous iterator then returns itself from __aiter__, so two loops over one stream draw
  // from the same queue.
  Borrowed<EventStreamHandle> check_type(self);
  return Ref::borrow(self);
}

// An empty optional means that no more events will come, and StopAsyncIteration is how async for
// learns to end. stream_anext passes this function on as the converter for reads that have to
// wait.
Ref event_or_stop(std::optional<Event> event) {
  if (!event) raise(PyExc_StopAsyncIteration, "");
  return new_instance(std::move(*event));
}

// Caches the function asyncio.get_running_loop, not the loop it returns. The loop depends on the
// calling thread and may change between calls, so it is asked for each time. Without a running
// loop asyncio raises RuntimeError, which check passes on.
Ref running_loop() {
  static PyObject* get_running_loop = nullptr;
  made_once(get_running_loop, [] {
    Ref asyncio = check(PyImport_ImportModule("asyncio"));
    // release() gives the reference to the static pointer, which then keeps the function for the
    // life of the process.
    return check(PyObject_GetAttrString(asyncio.get(), "get_running_loop")).release();
  });
  return check(PyObject_CallNoArgs(get_running_loop));
}

// Has two paths. A queued event is returned in a finished future; otherwise a waiting read is
// started. Python awaits the result in the same way in both cases.
Ref stream_anext(PyObject* self) {
  obs::EventStreamPtr stream = Borrowed<EventStreamHandle>(self)->stream;
  // An event already queued (and no earlier read waiting for one) is handed over in a
  // future that is already done: a reader working through a backlog then costs no trip
  // through the runtime. The loop is looked up first, so that a call without one takes
  // nothing off the queue.
  Ref loop = running_loop();
  // The event leaves the queue here, so the steps up to the return are the only ones standing
  // between it and the reader.
  if (std::optional<Event> ready = stream->try_next()) {
    Ref event = new_instance(std::move(*ready));
    // The future is made by the running loop because asyncio refuses to await a future that
    // belongs to another loop. Awaiting one that already has its result returns at once, without
    // suspending the task.
    Ref future = check(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    // set_result returns None; it is kept in a Ref so that check can catch a failure and the
    // reference is released.
    Ref set = check(PyObject_CallMethod(future.get(), "set_result", "O", event.get()));
    return future;
  }
  // Read held: an awaitable cancelled just as its event came in gives the event back.
  return spawn_awaitable(read_held(stream->reader(), &event_or_stop));
}

// ---------------------------------------------------------------------------------------
// RunTreeBuilder

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("RunTreeBuilder", {}, args, kwargs);
  return new_instance_of(type, RunTreeBuilderHandle{std::make_shared<obs::RunTreeBuilder>()});
}

// Copies the shared pointer, so the tracers made by the flush methods read the very runs that
// attach has been gathering, and the builder outlives self while a flush is pending.
obs::RunTreeBuilderPtr builder_of(PyObject* self) { return Borrowed<RunTreeBuilderHandle>(self)->builder; }

constexpr Param kBusParam[] = {{"bus"}};
// Passes the shared pointer to the static attach, and not a bare reference, so ownership can be
// shared with the subscription. Attach before the run starts, since events emitted earlier are not
// handed over here.
Ref builder_attach(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RunTreeBuilder.attach", kBusParam, args, nargs, kwnames);
  EventBusHandle bus = a.instance<EventBusHandle>(0);
  obs::RunTreeBuilderPtr builder = builder_of(self);
  subscribe_from_python([&] { obs::RunTreeBuilder::attach(builder, bus.bus); });
  return none();
}

// Takes the tracer by value so that the coroutine frame owns it across the suspension; a reference
// could dangle once the calling method has returned. builder_flush_stdout depends on this, as
// nothing else holds its tracer.
Task<CompletionPtr> flush_to_none(obs::TracerPtr tracer) {
  Result<void> r = co_await tracer->flush();
  // The outcome is packed into a closure, so creating None or raising AgentError is left to
  // whoever runs the completion and does not happen in the coroutine body.
  co_return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_error(Exc::AgentError, r.error());
    return none();
  });
}

// Works like flush_to_none but answers with the text that the flush wrote. The sink has to be the
// one the tracer writes to, since that is the only link between the flush and the returned lines.
Task<CompletionPtr> flush_to_lines(obs::TracerPtr tracer, std::shared_ptr<obs::InMemorySink> sink) {
  Result<void> r = co_await tracer->flush();
  co_return completion([r = std::move(r), sink = std::move(sink)]() -> Ref {
    // A failed flush raises and returns no lines, even if some were written before the failure.
    if (!r) raise_error(Exc::AgentError, r.error());
    return to_py_list(sink->lines());
  });
}

// Makes a tracer for this one flush over the existing builder; the coroutine then keeps it alive
// until the flush ends.
Ref builder_flush_stdout(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RunTreeBuilder.flush_stdout", {}, args, nargs, kwnames);
  return spawn_awaitable(flush_to_none(std::make_shared<obs::StdoutTracer>(builder_of(self))));
}

Ref builder_flush_jsonl(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RunTreeBuilder.flush_jsonl", {}, args, nargs, kwnames);
  auto sink = std::make_shared<obs::InMemorySink>();
  // The sink is copied into the tracer and not moved, because flush_to_lines needs the same sink
  // afterwards to read the lines back. It is new for each call, so lines from an earlier flush do
  // not show up again.
  auto tracer = std::make_shared<obs::JsonlTracer>(builder_of(self), sink);
  return spawn_awaitable(flush_to_lines(std::move(tracer), std::move(sink)));
}

constexpr Param kProjectParam[] = {{"project"}};
Ref builder_flush_langsmith(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("RunTreeBuilder.flush_langsmith", kProjectParam, args, nargs, kwnames);
  std::string project = a.get<std::string>(0);
  // The tracer and its memory sink come back as a pair that belongs together, which spares the
  // separate set-up done in builder_flush_jsonl; from here on the two methods work alike.
  auto [tracer, sink] = obs::LangSmithTracer::with_memory_sink(std::move(project), builder_of(self));
  return spawn_awaitable(flush_to_lines(std::move(tracer), std::move(sink)));
}

Ref builder_repr(PyObject* self) {
  // Serves only as a type check of self, as the text does not depend on the builder.
  Borrowed<RunTreeBuilderHandle> check_type(self);
  return to_py_str("RunTreeBuilder()");
}

// ---------------------------------------------------------------------------------------
// Tracer

Task<CompletionPtr> tracer_event(obs::TracerPtr tracer, Event event) {
  // The event is a by-value parameter and so lives in the coroutine frame, which keeps it valid
  // while on_event is suspended.
  Result<void> r = co_await tracer->on_event(event);
  co_return completion([r = std::move(r)]() -> Ref {
    if (!r) raise_error(Exc::AgentError, r.error());
    return none();
  });
}

constexpr Param kEventParam[] = {{"event"}};
// Sends one event straight to the tracer without a bus. The builder in the handle is not touched
// here; only EventBus.attach_tracer connects it to a source of events.
Ref tracer_on_event(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Tracer.on_event", kEventParam, args, nargs, kwnames);
  Event event = a.instance<Event>(0);
  return spawn_awaitable(tracer_event(Borrowed<TracerHandle>(self)->tracer, std::move(event)));
}

// Flushes through the handle's own tracer, so the output goes wherever that tracer was set up to
// write, and the awaited result is None. A failed flush raises AgentError from the await, not from
// this call.
Ref tracer_flush(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("Tracer.flush", {}, args, nargs, kwnames);
  return spawn_awaitable(flush_to_none(Borrowed<TracerHandle>(self)->tracer));
}

Ref tracer_repr(PyObject* self) {
  Borrowed<TracerHandle> check_type(self);
  return to_py_str("Tracer(handle)");
}

// ---------------------------------------------------------------------------------------
// Tracer factories

Ref fn_stdout_tracer(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("stdout_tracer", {}, args, nargs, kwnames);
  auto builder = std::make_shared<obs::RunTreeBuilder>();
  // The builder is stored twice on purpose: the tracer reads it when flushing, and the handle
  // keeps it so that attach_tracer can connect it to a bus. Two different builders would leave the
  // flush with nothing to print.
  return new_instance(TracerHandle{std::make_shared<obs::StdoutTracer>(builder), builder});
}

constexpr Param kPathParam[] = {{"path"}};
// Differs from builder_flush_jsonl in where the lines go: the file sink belongs to the tracer, so
// flushing returns None and not the lines.
Ref fn_jsonl_tracer(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("jsonl_tracer", kPathParam, args, nargs, kwnames);
  std::string path = a.get<std::string>(0);
  auto builder = std::make_shared<obs::RunTreeBuilder>();
  auto sink = std::make_shared<obs::FileSink>(std::move(path));
  // The sink is moved because only the tracer needs it, while the builder is copied because the
  // handle needs it as well.
  return new_instance(TracerHandle{std::make_shared<obs::JsonlTracer>(builder, std::move(sink)), builder});
}

constexpr Param kLangSmithParams[] = {{"_api_key"}, {"project"}};
Ref fn_lang_smith_tracer(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("lang_smith_tracer", kLangSmithParams, args, nargs, kwnames);
  // The key is checked to be a str and otherwise never read: no copy of it is made, kept or
  // shown anywhere.
  if (!PyUnicode_Check(a[0])) {
    // The key does not go through Args::get, which would make a string of it, so the conversion
    // error is raised by hand. It is caught straight away so that prefix_type_error can tie it to
    // argument 0, as for other arguments.
    try {
      raise_cannot_convert(a[0], "PyString");
    } catch (const PyErrorSet&) {
      a.prefix_type_error(0);
    }
  }
  // Read after the key check, so a call with both arguments wrong reports the key first.
  std::string project = a.get<std::string>(1);
  auto builder = std::make_shared<obs::RunTreeBuilder>();
  // Nothing could ever read what this tracer writes (there is no transport), so its records
  // are dropped instead of piling up in memory for the life of the tracer.
  auto tracer = std::make_shared<obs::LangSmithTracer>(std::move(project), builder, std::make_shared<obs::DiscardSink>());
  // The builder goes into the handle here too, so the tracer can be attached and flushed like the
  // others although its output is dropped.
  return new_instance(TracerHandle{std::move(tracer), builder});
}

constexpr Param kKeyParam[] = {{"key"}};
// Looks the key up once, when the tracer is made, and the tracer keeps the target it found.
// Registering another object under the key later does not change the target held by this handle.
Ref fn_tracer_from_factory(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("tracer_from_factory", kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  guest::GuestTarget target = guest::require_guest_factory("tracer", key, guest::KeyShown::quoted);
  // No builder is created, because the Python object receives the events itself and keeps what it
  // needs from them. This is the one factory here that leaves the builder null.
  return new_instance(TracerHandle{std::make_shared<guest::GuestTracer>(std::move(target)), nullptr});
}

}  // namespace

// Lists no constructor slot, so Python code gets events from callbacks and streams and does not
// build them. Every attribute is a getter without a setter.
ClassSpec ClassTraits<Event>::spec() {
  ClassSpec s;
  s.name = "Event";
  s.submodule = "observability";
  s.frozen = false;
  s.methods = {method<event_to_dict>("to_dict", "($self)",
                                     "The event as a dict: \"timestamp_ms\", \"correlation_id\", \"run_id\",\n"
                                     "\"parent_run_id\" and \"tags\" when present, and \"event\" with the kind and\n"
                                     "its payload.")};
  s.getters = {getter<event_timestamp>("timestamp_ms"), getter<event_kind>("kind", "The discriminator string of the event variant."),
               getter<event_run_id>("run_id"), getter<event_parent_run_id>("parent_run_id"), getter<event_tags>("tags")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<event_repr>)}};
  return s;
}

// The signature strings repeat the parameter names and defaults of the Param tables by hand. A
// change to a parameter has to be made in the table, in the method that reads it by index, and
// here.
ClassSpec ClassTraits<EventBusHandle>::spec() {
  ClassSpec s;
  s.name = "EventBus";
  s.submodule = "observability";
  s.frozen = false;
  s.text_signature = "()";
  s.methods = {
      method<bus_subscribe>("subscribe", "($self, callback)",
                            "Register a callable that receives each emitted event as an `Event`."),
      method<bus_stream>("stream", "($self)",
                         "Open an asynchronous stream that queues every event emitted after this call\n"
                         "and yields it through `async for`. Dropping the stream ends its delivery."),
      method<bus_emit_tool_invoked>("emit_tool_invoked", "($self, tool_id, args_hash, elapsed_ms, ok)"),
      method<bus_emit_agent_turn>("emit_agent_turn",
                                  "($self, agent_id, input_tokens, output_tokens, elapsed_ms, reasoning_tokens=0, "
                                  "cached_tokens=0)"),
      method<bus_emit_workflow_step>("emit_workflow_step", "($self, workflow_id, step_id, step_kind, elapsed_ms, ok)"),
      method<bus_attach_tracer>("attach_tracer", "($self, tracer)",
                                "Invoke the tracer's `on_event` for every later event and attach its\n"
                                "`RunTreeBuilder` (when it has one) to this bus. Await `tracer.flush()`\n"
                                "once the run is complete."),
      method<bus_emit_run>("emit_run", "($self, event_kind, run_id=None, parent_run_id=None)")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<bus_new>)}};
  return s;
}

// Offers just the two slots that async for needs, with no named methods. Streams are made by
// EventBus.stream, as there is no constructor slot.
ClassSpec ClassTraits<EventStreamHandle>::spec() {
  ClassSpec s;
  s.name = "EventStream";
  s.submodule = "observability";
  s.frozen = false;
  s.slots = {{Py_am_aiter, slot(&unary_trampoline<stream_aiter>)}, {Py_am_anext, slot(&unary_trampoline<stream_anext>)}};
  return s;
}

// Unlike Tracer, this class can be constructed from Python. The usual order is to create it,
// attach it to a bus, let the run finish and then await one of the flush methods.
ClassSpec ClassTraits<RunTreeBuilderHandle>::spec() {
  ClassSpec s;
  s.name = "RunTreeBuilder";
  s.submodule = "observability";
  s.frozen = false;
  s.text_signature = "()";
  s.methods = {
      method<builder_attach>("attach", "($self, bus)",
                             "Subscribe this builder to an `EventBus`, so that it accumulates a run tree\n"
                             "from every emitted event."),
      method<builder_flush_stdout>("flush_stdout", "($self)",
                                   "Flush the accumulated runs to standard output in a tree shape. Async."),
      method<builder_flush_jsonl>("flush_jsonl", "($self)",
                                  "Flush the accumulated runs as JSON lines and return the lines, collected in\n"
                                  "memory, as a list of str. Async."),
      method<builder_flush_langsmith>("flush_langsmith", "($self, project)",
                                      "Flush the accumulated runs as tracing-service records and return the JSON\n"
                                      "lines collected in memory. Async.")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<builder_new>)}, {Py_tp_repr, slot(&unary_trampoline<builder_repr>)}};
  return s;
}

// Has no constructor slot: a tracer comes from one of the module functions added in
// build_observability, which decide whether it has a builder.
ClassSpec ClassTraits<TracerHandle>::spec() {
  ClassSpec s;
  s.name = "Tracer";
  s.submodule = "observability";
  s.frozen = false;
  s.doc =
      "Python-facing tracer handle: a shared tracer plus the optional `RunTreeBuilder` it was\n"
      "built against, so that `EventBus.attach_tracer` can attach the builder to the bus too.";
  s.methods = {method<tracer_on_event>("on_event", "($self, event)",
                                       "Forward one `Event` to the tracer's own `on_event`. Async."),
               method<tracer_flush>("flush", "($self)", "Flush the accumulated runs through the tracer's sink. Async.")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<tracer_repr>)}};
  return s;
}

// Adds the classes first, then the tracer functions that return them, and attaches the finished
// submodule to its parent at the end. The submodule name has to match the one in the class specs.
void build_observability(Module& parent) {
  Module m = Module::create("observability");
  m.add_class<Event>();
  m.add_class<EventBusHandle>();
  m.add_class<EventStreamHandle>();
  m.add_class<RunTreeBuilderHandle>();
  m.add_class<TracerHandle>();
  m.add_function(function<fn_jsonl_tracer>(
      "jsonl_tracer", "(path)",
      "A tracer that appends one line per run node to `path`. It owns a fresh `RunTreeBuilder`:\n"
      "attach it with `EventBus.attach_tracer(tracer)` and flush it with `await tracer.flush()`\n"
      "once the run is done."));
  m.add_function(function<fn_lang_smith_tracer>(
      "lang_smith_tracer", "(_api_key, project)",
      "A tracer writing records shaped for a tracing service. The key is accepted but ignored:\n"
      "no transport to the service exists, so the records go nowhere. For real ingestion,\n"
      "register a tracer with `guest.register_tracer_factory`."));
  m.add_function(function<fn_stdout_tracer>("stdout_tracer", "()",
                                            "A tracer that pretty-prints the accumulated run tree when flushed."));
  m.add_function(function<fn_tracer_from_factory>(
      "tracer_from_factory", "(key)",
      "A tracer backed by a Python object registered with\n"
      "`guest.register_tracer_factory(key, target)`; its `on_event` and `flush` may each be\n"
      "plain or asynchronous."));
  parent.attach(m);
}

}  // namespace kelvo::py
