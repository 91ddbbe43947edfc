// The `channel` submodule: a channel harness over in-memory providers, with message content,
// thread handles and the harness's event stream.
//
// The harness runs on the awaitable bridge's runtime. Its inbound task is started by the
// constructor and carries the constructor's event loop (when one is running) and a copy of
// its context; a thread's callable carries the loop and context of the open_thread call that
// bound it. Called through the guest-call path, a Python callable runs its synchronous code
// on the guest pool and its coroutines on that loop. Awaitable methods
// keep their own reference to the harness until their work has ended; results are built
// under the interpreter lock only once the native work is done.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "channel_core/events.hpp"
#include "channel_core/memory_provider.hpp"
#include "channel_core/message.hpp"
#include "channel_core/thread.hpp"
#include "channel_harness/harness.hpp"
#include "core/format.hpp"
#include "core/time.hpp"
#include "py/builders.hpp"
#include "py/callable_classes.hpp"
#include "py/frame/args.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/event_bridge.hpp"
#include "py/frame/json_bridge.hpp"
#include "py/held_item.hpp"
#include "py/frame/method.hpp"
#include "py/frame/module.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::py {

namespace cc = kelvo::channel_core;
namespace ch = kelvo::channel_harness;

namespace {

// What a Python `ChannelHarness` object owns. Methods copy the pointer out through harness_of and
// pass the copy to their awaitable, so the Python object may be released while an operation is
// still running.
struct ChannelHarnessHandle {
  ch::HarnessPtr harness;
};

struct ChannelEventStreamHandle {
  std::shared_ptr<cc::ChannelEventStream> stream;
};

// The id is kept beside the provider because attach_memory needs it for the channel's summary and
// the `channel_id` getter returns it. provider_new fills both from the same string, so they agree.
struct InMemoryProviderHandle {
  std::string channel_id;
  std::shared_ptr<cc::InMemoryProvider> provider;
};

}  // namespace

// These specializations must stand in kelvo::py itself, which is why the unnamed namespace is
// closed above and reopened below. They are declared before the first function that uses the
// handles. The bodies come at the end, since they name those functions as template arguments.
template <>
struct ClassTraits<ChannelHarnessHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<ChannelEventStreamHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<InMemoryProviderHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<cc::MessageContent> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<cc::ThreadRef> {
  static ClassSpec spec();
};

namespace {

using CallArgs = PyObject* const*;

Ref none() { return Ref::borrow(Py_None); }

// Callers use the result right after the check without an else branch, which is correct only
// because this never returns.
[[noreturn]] void raise_channel_error(const cc::ChannelError& error) { raise(PyExc_RuntimeError, error.display()); }

// Awaits the harness operation, then builds its Python value under the interpreter lock, or
// raises RuntimeError with the error's display text. `keep` holds the harness until the
// operation has ended.
template <class T, class ToPy>
Task<CompletionPtr> await_channel(ch::HarnessPtr keep, Task<cc::ChannelResult<T>> work, ToPy to_py) {
  // A failure is not raised here. It travels inside `r` into the completion, because setting a
  // Python exception needs the interpreter lock.
  cc::ChannelResult<T> r = co_await std::move(work);
  // Must stay after the co_await, since the operation runs on this harness. Released here and not
  // in the completion, so the harness is not kept alive until the Python value is built. If the
  // Python object has gone meanwhile, this may be the last reference.
  keep.reset();
  // Mutable because the value is moved out of `r`: the completion can deliver its result once
  // only.
  co_return completion([r = std::move(r), to_py = std::move(to_py)]() mutable -> Ref {
    if (!r) raise_channel_error(r.error());
    // For void there is no value to hand over and NoValue cannot be called. The other branch is
    // discarded at compile time, so it need not compile for that type.
    if constexpr (std::is_void_v<T>) {
      return none();
    } else {
      return to_py(std::move(*r));
    }
  });
}

// The value builder of operations without a value (never called: they complete with None).
struct NoValue {};

// Callers create `work` in a statement of its own before moving `harness` in. Written as one
// expression, the move could happen before `harness->...` is evaluated, as the order of arguments
// is not fixed, and the call would go through an empty pointer.
template <class T, class ToPy>
Ref spawn_channel(ch::HarnessPtr harness, Task<cc::ChannelResult<T>> work, ToPy to_py) {
  return spawn_awaitable(await_channel<T, ToPy>(std::move(harness), std::move(work), std::move(to_py)));
}

// One dict per record, each from the record's JSON form (keys in byte order).
template <class Record>
Ref records_to_list(const std::vector<Record>& records) {
  // Starts empty and grows by append, so the list never holds an unfilled slot if converting a
  // later record raises. No records gives an empty list, not None.
  Ref list = check(PyList_New(0));
  for (const auto& r : records) {
    Ref item = json_to_py(r.to_json());
    // PyList_Append takes its own reference, so `item` still releases its one at the end of each
    // round.
    check_status(PyList_Append(list.get(), item.get()));
  }
  return list;
}

// ---------------------------------------------------------------------------------------
// ChannelHarness

PyObject* harness_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("ChannelHarness", {}, args, kwargs);
  // The inbound task calls the threads' targets: it carries this caller's loop (if one runs
  // here) and context, which is where an `async def` target's coroutine will run.
  std::optional<runtime::TaskLocals> locals = caller_locals();
  // With no running loop there is nothing to take from the caller, so the inbound task gets the
  // locals meant for a blocking call.
  if (!locals) locals = blocking_call_locals();
  ch::HarnessPtr harness;
  {
    // The scope must be open while create runs, because the inbound task is started in there and
    // takes the locals current at that moment. The inner block closes it before the Python object
    // is made, so the locals do not stay installed on the calling thread.
    runtime::LocalsScope scope(std::move(*locals));
    harness = ch::ChannelHarness::create(bridge_runtime().executor(), ch::ChannelHarnessConfig{});
  }
  return new_instance_of(type, ChannelHarnessHandle{std::move(harness)});
}

// Returns a copy of the pointer, so the borrow of `self` ends with the expression and the caller
// holds a reference of its own.
ch::HarnessPtr harness_of(PyObject* self) { return Borrowed<ChannelHarnessHandle>(self)->harness; }

Ref harness_events(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelHarness.events", {}, args, nargs, kwnames);
  // Each call makes a separate subscription, so two stream objects do not take events from each
  // other. The new object holds only the stream, not the harness.
  return new_instance(ChannelEventStreamHandle{harness_of(self)->subscribe()});
}

// The numbers passed to `a.instance` and `a.get` in these methods are positions in the method's
// Param table. Reordering a table means changing those numbers too.
constexpr Param kProviderParam[] = {{"provider"}};
Ref harness_attach_memory(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelHarness.attach_memory", kProviderParam, args, nargs, kwnames);
  auto harness = harness_of(self);
  // A local handle, so moving `provider.provider` out below leaves the Python object intact.
  // Harness and Python object then share one provider, and messages pushed through the object
  // after attaching reach the harness's channel.
  InMemoryProviderHandle provider = a.instance<InMemoryProviderHandle>(0);
  cc::ChannelSummary summary;
  summary.id = provider.channel_id;
  summary.kind = cc::ChannelKind::memory();
  summary.config = nullptr;
  // The same capabilities that provider_new gives the provider itself. Change both together, or
  // the summary will describe a channel differently from its provider.
  summary.capabilities = cc::Capabilities::text_only();
  // Only creates the task; the outcome of attaching is known when the awaitable completes.
  // `provider.channel_id` was copied into the summary earlier, so moving the provider pointer here
  // loses nothing.
  auto work = harness->attach(std::move(provider.provider), std::move(summary));
  return spawn_channel(std::move(harness), std::move(work), NoValue{});
}

constexpr Param kChannelIdParam[] = {{"channel_id"}};
Ref harness_detach(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelHarness.detach", kChannelIdParam, args, nargs, kwnames);
  auto harness = harness_of(self);
  // The argument is converted during the call, while the interpreter lock is held. A value of the
  // wrong type therefore fails at once and not when the awaitable is awaited.
  auto work = harness->detach(a.get<std::string>(0));
  return spawn_channel(std::move(harness), std::move(work), NoValue{});
}

// A free coroutine that takes the callable by value: its frame owns a reference, so the callable
// stays alive for the whole call even when the body runs in a child task.
Task<Result<json::Value>> call_inner(callable::CallablePtr inner, json::Value input, callable::CallContext ctx) {
  co_return co_await inner->call(std::move(input), std::move(ctx));
}

// A thread's callable, run with the event loop and context of the open_thread call that bound
// it: an `async def` target then runs on the loop its caller was on, also when the harness
// was made on another loop or outside any. When the harness's task already carries that loop
// the call goes straight through.
class LoopBoundCallable final : public callable::Callable {
 public:
  LoopBoundCallable(callable::CallablePtr inner, runtime::TaskLocals locals)
      : inner_(std::move(inner)), locals_(std::move(locals)) {}

  Task<Result<json::Value>> call(json::Value input, callable::CallContext ctx) override {
    // The loop captured by open_thread, compared with the loop of the task now making the call.
    // For a harness made on loop A, a thread opened on A takes the direct path, while one opened
    // on B sees two different addresses and goes through a child task.
    auto wanted = locals_.get(kTaskLoop);
    auto here = runtime::current_locals().get(kTaskLoop);
    // One loop's task-local values are one object while any lives (loop_local): compared by address.
    if (!wanted || (here && here->get() == wanted->get())) {
      // Also taken when the captured locals carry no loop, since there is then nothing to switch
      // to. No extra task is started.
      co_return co_await call_inner(inner_, std::move(input), std::move(ctx));
    }
    // The child runs on the executor of the calling coroutine. What changes is its task locals,
    // not where its native code runs.
    auto executor = co_await boost::asio::this_coro::executor;
    Task<Result<json::Value>> body = call_inner(inner_, std::move(input), std::move(ctx));
    // Locals belong to a task, so giving one call a different loop takes a task of its own.
    // `locals_` is passed without a move because every later call on this thread needs it again.
    auto child = runtime::spawn_with_locals(executor, locals_, std::move(body));
    // Waiting here keeps the call sequential for the harness: it gets its answer only after the
    // child has ended.
    auto joined = co_await child.join();
    // This is the failure of the task itself, which ended without producing a result. An error
    // returned by the callable is inside `*joined` and is passed on unchanged by the next line.
    if (!joined) co_return AgentError::internal(joined.error().to_string());
    co_return std::move(*joined);
  }
  // Forwarded, so wrapping a target does not change its label. The reference stays valid as long
  // as `inner_`, which this object owns.
  const std::string& label() const override { return inner_->label(); }

 private:
  callable::CallablePtr inner_;
  runtime::TaskLocals locals_;
};

constexpr Param kOpenThreadParams[] = {{"channel_id"}, {"peer"}, {"target"}};
Ref harness_open_thread(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelHarness.open_thread", kOpenThreadParams, args, nargs, kwnames);
  auto harness = harness_of(self);
  std::string channel_id = a.get<std::string>(0);
  std::string peer = a.get<std::string>(1);
  callable::CallablePtr target = a.instance<CallableHandle>(2).callable;
  // Must be read here, on the caller's thread: inside the awaitable's task the caller's loop and
  // context could no longer be looked up. Without a running loop the target is bound unwrapped and
  // runs under the locals of the harness's own task.
  if (std::optional<runtime::TaskLocals> locals = caller_locals())
    target = std::make_shared<LoopBoundCallable>(std::move(target), std::move(*locals));
  auto work = harness->open_thread(std::move(channel_id), std::move(peer), cc::ThreadTarget::of_callable(std::move(target)));
  // The ThreadRef is wrapped in a Python object only inside the completion, as creating one needs
  // the interpreter lock.
  return spawn_channel(std::move(harness), std::move(work), [](cc::ThreadRef ref) { return new_instance(std::move(ref)); });
}

constexpr Param kThreadIdParam[] = {{"thread_id"}};
Ref harness_close_thread(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelHarness.close_thread", kThreadIdParam, args, nargs, kwnames);
  auto harness = harness_of(self);
  auto work = harness->close_thread(a.get<std::string>(0));
  return spawn_channel(std::move(harness), std::move(work), NoValue{});
}

// Set in this order, so the dict lists "provider_msg_id" first.
Ref receipt_to_py(cc::SendReceipt receipt) {
  Ref d = check(PyDict_New());
  Ref id = to_py_str(receipt.provider_msg_id);
  // UTC is written as a zero offset and not as `Z`. Code that compares these timestamps as text
  // depends on that form.
  Ref at = to_py_str(time::rfc3339(receipt.sent_at, time::UtcSuffix::PlusZero));
  // The dict takes its own reference to each value, so `id` and `at` still release theirs on
  // return.
  check_status(PyDict_SetItemString(d.get(), "provider_msg_id", id.get()));
  check_status(PyDict_SetItemString(d.get(), "sent_at", at.get()));
  return d;
}

constexpr Param kSendParams[] = {{"thread_id"}, {"content"}};
Ref harness_send(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelHarness.send", kSendParams, args, nargs, kwnames);
  auto harness = harness_of(self);
  std::string thread_id = a.get<std::string>(0);
  // A local value, moved into the send below. The Python MessageContent keeps its content and can
  // be sent again.
  cc::MessageContent content = a.instance<cc::MessageContent>(1);
  auto work = harness->send(std::move(thread_id), std::move(content));
  return spawn_channel(std::move(harness), std::move(work), &receipt_to_py);
}

Ref harness_list_channels(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelHarness.list_channels", {}, args, nargs, kwnames);
  auto harness = harness_of(self);
  auto work = harness->list_channels();
  // The records stay native until the completion runs; the lambda then turns them into dicts under
  // the interpreter lock.
  return spawn_channel(std::move(harness), std::move(work),
                       [](std::vector<cc::ChannelSummary> v) { return records_to_list(v); });
}

Ref harness_list_threads(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelHarness.list_threads", kChannelIdParam, args, nargs, kwnames);
  auto harness = harness_of(self);
  auto work = harness->list_threads(a.get<std::string>(0));
  return spawn_channel(std::move(harness), std::move(work),
                       [](std::vector<cc::ThreadSummary> v) { return records_to_list(v); });
}

constexpr Param kListMessagesParams[] = {{"thread_id"}, {"limit"}};
Ref harness_list_messages(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelHarness.list_messages", kListMessagesParams, args, nargs, kwnames);
  auto harness = harness_of(self);
  std::string thread_id = a.get<std::string>(0);
  // Unsigned and required: the table gives `limit` no default, unlike `caption` of
  // MessageContent.attachment. The value goes to the harness as it is.
  auto limit = a.get<std::uint64_t>(1);
  auto work = harness->list_messages(std::move(thread_id), limit);
  return spawn_channel(std::move(harness), std::move(work),
                       [](std::vector<cc::StoredMessage> v) { return records_to_list(v); });
}

Ref harness_shutdown(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelHarness.shutdown", {}, args, nargs, kwnames);
  auto harness = harness_of(self);
  // The harness reference held by the awaitable keeps the harness alive until the shutdown has
  // ended, even if Python drops its object right after the call.
  auto work = harness->shutdown();
  return spawn_channel(std::move(harness), std::move(work), NoValue{});
}

Ref harness_repr(PyObject* self) {
  std::string out = "ChannelHarness(attached=[";
  bool first = true;
  // Reads the ids directly and returns at once, without an awaitable. The separator goes before
  // every id but the first, so no channels gives `ChannelHarness(attached=[])`.
  for (const std::string& id : harness_of(self)->channel_ids()) {
    if (!first) out += ", ";
    text::append_debug_quoted(out, id);
    first = false;
  }
  out += "])";
  return to_py_str(out);
}

// ---------------------------------------------------------------------------------------
// ChannelEventStream

// The event as a dict, or None at the end. Read held (py/held_item.hpp): an event whose
// awaitable was cancelled before it could be handed over goes back for the next receive.
Ref event_or_none(std::optional<cc::ChannelEvent> event) {
  // The end of the stream is an ordinary None and not an exception, so a Python reading loop has
  // to test for it.
  if (!event) return none();
  return json_to_py(cc::channel_event_to_json(*event));
}

Ref stream_recv(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ChannelEventStream.recv", {}, args, nargs, kwnames);
  return spawn_awaitable(read_held(Borrowed<ChannelEventStreamHandle>(self)->stream, &event_or_none));
}

// ---------------------------------------------------------------------------------------
// InMemoryProvider

constexpr Param kProviderNewParams[] = {{"channel_id"}};
PyObject* provider_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("InMemoryProvider", kProviderNewParams, args, kwargs);
  std::string channel_id = a.get<std::string>(0);
  // `channel_id` is passed without a move because the handle on the next line needs it too; only
  // there is it moved.
  auto provider = cc::InMemoryProvider::create(channel_id, cc::Capabilities::text_only());
  return new_instance_of(type, InMemoryProviderHandle{std::move(channel_id), std::move(provider)});
}

Ref provider_channel_id(PyObject* self) { return to_py_str(Borrowed<InMemoryProviderHandle>(self)->channel_id); }

constexpr Param kPushParams[] = {{"peer"}, {"provider_msg_id"}, {"text"}};
Ref provider_push_inbound(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("InMemoryProvider.push_inbound", kPushParams, args, nargs, kwnames);
  // The object's provider is the same one attach_memory hands to a harness, so the message lands
  // in the inbox of that provider.
  auto provider = Borrowed<InMemoryProviderHandle>(self)->provider;
  std::string peer = a.get<std::string>(0);
  std::string provider_msg_id = a.get<std::string>(1);
  std::string text = a.get<std::string>(2);
  // Never waits: the inbox is unbounded and its lock is held only to queue.
  auto pushed = provider->push_inbound(provider->text_message(std::move(peer), std::move(provider_msg_id), std::move(text)));
  // This method is not awaitable, so the error is raised straight from the call. It is the same
  // RuntimeError that the harness's awaitables give.
  if (!pushed) raise_channel_error(pushed.error());
  return none();
}

// ---------------------------------------------------------------------------------------
// MessageContent

constexpr Param kTextParams[] = {{"text"}};
// Registered as a static method, so the first parameter carries no instance and is left unnamed.
Ref content_text(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("MessageContent.text", kTextParams, args, nargs, kwnames);
  return new_instance(cc::MessageContent::text(a.get<std::string>(0)));
}

constexpr Param kAttachmentParams[] = {{"media_ref"}, {"mime"}, opt("caption")};
Ref content_attachment(PyObject*, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("MessageContent.attachment", kAttachmentParams, args, nargs, kwnames);
  std::string media_ref = a.get<std::string>(0);
  std::string mime = a.get<std::string>(1);
  // Stays empty when the caller leaves `caption` out, which keeps a missing caption distinct from
  // an empty string.
  std::optional<std::string> caption = a.get_opt<std::string>(2);
  return new_instance(cc::MessageContent::attachment(std::move(media_ref), std::move(mime), std::move(caption)));
}

using ContentRef = Borrowed<cc::MessageContent>;
Ref content_kind(PyObject* self) { return to_py_str(ContentRef(self)->kind_name()); }
Ref content_as_text(PyObject* self) { return to_py_str(ContentRef(self)->as_text()); }
// Builds a new dict on each call, so changing the returned dict does not change the message.
Ref content_to_dict(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("MessageContent.to_dict", {}, args, nargs, kwnames);
  return json_to_py(ContentRef(self)->to_json());
}
Ref content_repr(PyObject* self) { return to_py_str(fmt::format("MessageContent({})", ContentRef(self)->debug())); }

// ---------------------------------------------------------------------------------------
// ThreadRef

using ThreadRefRef = Borrowed<cc::ThreadRef>;
Ref thread_id(PyObject* self) { return to_py_str(ThreadRefRef(self)->id()); }

// Keys set in this order (not sorted).
Ref thread_snapshot(PyObject* self, CallArgs args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a("ThreadRef.snapshot", {}, args, nargs, kwnames);
  // One copy of the thread's state, from which all keys below are read, so they describe the same
  // moment. Later changes to the thread do not show in the dict. Of the history only its length is
  // given out, not the messages.
  cc::ChannelThread t = ThreadRefRef(self)->snapshot();
  Ref d = check(PyDict_New());
  // Takes `value` by value: the dict adds its own reference, and this one is released when the
  // lambda returns, also when storing the key raises.
  auto set = [&](const char* key, Ref value) { check_status(PyDict_SetItemString(d.get(), key, value.get())); };
  set("id", to_py_str(t.id));
  set("channel", to_py_str(t.channel));
  set("peer", to_py_str(t.peer));
  set("target_kind", to_py_str(t.target.kind_name()));
  set("target_label", to_py_str(t.target.label()));
  set("history_len", to_py(static_cast<std::uint64_t>(t.history.size())));
  return d;
}

Ref thread_repr(PyObject* self) { return to_py_str(fmt::format("ThreadRef(id={})", ThreadRefRef(self)->id())); }

}  // namespace

// The signature strings are only text for Python's introspection; arguments are parsed by the
// Param tables beside the functions. Adding or renaming a parameter means changing both.
ClassSpec ClassTraits<ChannelHarnessHandle>::spec() {
  ClassSpec s;
  s.name = "ChannelHarness";
  s.submodule = "channel";
  s.text_signature = "()";
  s.frozen = false;
  s.methods = {
      method<harness_events>("events", "($self)", "Subscribe to lifecycle events."),
      method<harness_attach_memory>("attach_memory", "($self, provider)",
                                    "Attach an in-memory provider under `spec.channel_id`.\n"
                                    "The Python surface supports only the in-memory provider directly;\n"
                                    "production providers are attached natively, where their concrete\n"
                                    "`Config` types can be parsed safely."),
      method<harness_detach>("detach", "($self, channel_id)", "Detach a channel by id."),
      method<harness_open_thread>("open_thread", "($self, channel_id, peer, target)",
                                  "Open a thread bound to a `PyCallable`."),
      method<harness_close_thread>("close_thread", "($self, thread_id)"),
      method<harness_send>("send", "($self, thread_id, content)", "Admin send — bypasses the bound target."),
      method<harness_list_channels>("list_channels", "($self)"),
      method<harness_list_threads>("list_threads", "($self, channel_id)"),
      method<harness_list_messages>("list_messages", "($self, thread_id, limit)"),
      method<harness_shutdown>("shutdown", "($self)", "Graceful shutdown — detaches every provider."),
  };
  s.slots = {{Py_tp_new, slot(&new_trampoline<harness_new>)}, {Py_tp_repr, slot(&unary_trampoline<harness_repr>)}};
  return s;
}

// No constructor slot is set here: usable streams come from `ChannelHarness.events`, which fills
// in the subscription.
ClassSpec ClassTraits<ChannelEventStreamHandle>::spec() {
  ClassSpec s;
  s.name = "ChannelEventStream";
  s.submodule = "channel";
  s.frozen = false;
  s.methods = {method<stream_recv>("recv", "($self)")};
  return s;
}

ClassSpec ClassTraits<InMemoryProviderHandle>::spec() {
  ClassSpec s;
  s.name = "InMemoryProvider";
  s.submodule = "channel";
  s.text_signature = "(channel_id)";
  s.frozen = false;
  s.methods = {method<provider_push_inbound>(
      "push_inbound", "($self, peer, provider_msg_id, text)",
      "Push an inbound message. `peer`, `provider_msg_id`, `text` are\n"
      "required; the harness fills in `thread_id` from `(channel, peer)`.")};
  s.getters = {getter<provider_channel_id>("channel_id")};
  s.slots = {{Py_tp_new, slot(&new_trampoline<provider_new>)}};
  return s;
}

// Instances are made by the static methods `text` and `attachment`, so the class sets no
// constructor slot.
ClassSpec ClassTraits<cc::MessageContent>::spec() {
  ClassSpec s;
  s.name = "MessageContent";
  s.submodule = "channel";
  s.frozen = false;
  s.methods = {method<content_to_dict>("to_dict", "($self)"), static_method<content_text>("text", "(text)"),
               static_method<content_attachment>("attachment", "(media_ref, mime, caption=None)")};
  s.getters = {getter<content_kind>("kind"), getter<content_as_text>("as_text")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<content_repr>)}};
  return s;
}

// The Python class wraps the native ThreadRef directly, without a handle struct. Instances come
// from the awaitable of `open_thread`.
ClassSpec ClassTraits<cc::ThreadRef>::spec() {
  ClassSpec s;
  s.name = "ThreadRef";
  s.submodule = "channel";
  s.frozen = false;
  s.methods = {method<thread_snapshot>("snapshot", "($self)")};
  s.getters = {getter<thread_id>("id")};
  s.slots = {{Py_tp_repr, slot(&unary_trampoline<thread_repr>)}};
  return s;
}

// The submodule's name here is repeated as `submodule` in each class's spec, so the two have to
// change together. The module is attached to its parent only after its classes have been added.
void build_channel(Module& parent) {
  Module m = Module::create("channel");
  m.add_class<ChannelHarnessHandle>();
  m.add_class<ChannelEventStreamHandle>();
  m.add_class<InMemoryProviderHandle>();
  m.add_class<cc::MessageContent>();
  m.add_class<cc::ThreadRef>();
  parent.attach(m);
}

}  // namespace kelvo::py
