"""The channel submodule: message content, in-memory providers, the channel harness with its
threads, administrative sends, store listings and event streams."""
import asyncio
import gc
import os
import re
import subprocess
import sys
import threading

import pytest

from kelvo_agents import _native
from kelvo_agents._native import callable as kc
from kelvo_agents._native import channel as ch

# Only a guard against hangs: every wait here is expected to end far sooner.
HANG_GUARD = 10

MC = ch.MessageContent


async def next_event(stream, kind=None):
    """The next event (of `kind`, passing over others)."""
    while True:
        e = await asyncio.wait_for(stream.recv(), HANG_GUARD)
        if kind is None or e is None or e["kind"] == kind:
            return e


async def events_until(stream, kind):
    out = []
    while True:
        e = await asyncio.wait_for(stream.recv(), HANG_GUARD)
        out.append(e)
        if e is None or e["kind"] == kind:
            return out


async def quiet(stream, wait=0.2):
    try:
        await asyncio.wait_for(stream.recv(), wait)
    except asyncio.TimeoutError:
        return True
    return False


def echo_target(label="echo", seen=None):
    def echo(inp, ctx):
        if seen is not None:
            seen.append(inp)
        return "re: " + inp["user"]

    return kc.lambda_(echo, label)


async def web_with_alice(target=None):
    h = ch.ChannelHarness()
    p = ch.InMemoryProvider("web")
    await h.attach_memory(p)
    ref = await h.open_thread("web", "alice", target or echo_target())
    return h, p, ref


def kinds(events):
    return [e["kind"] for e in events]


# ---------------------------------------------------------------------------------------
# The submodule and its classes


def test_submodule_holds_its_five_classes_in_order():
    assert ch.__name__ == "channel"
    assert "channel" not in sys.modules
    assert ch.__all__ == ["ChannelHarness", "ChannelEventStream", "InMemoryProvider", "MessageContent", "ThreadRef"]
    for name in ch.__all__:
        cls = getattr(ch, name)
        assert cls.__module__ == "kelvo_agents._native.channel"
        assert cls.__name__ == cls.__qualname__ == name
    assert _native.channel is ch


def test_class_signatures_docstrings_and_constructors():
    assert ch.ChannelHarness.__text_signature__ == "()"
    assert ch.ChannelHarness.__doc__ == ""
    assert ch.InMemoryProvider.__text_signature__ == "(channel_id)"
    for cls in (ch.ChannelEventStream, ch.MessageContent, ch.ThreadRef):
        assert cls.__doc__ is None
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
    # Read through its method, not `async for`.
    assert not hasattr(ch.ChannelEventStream, "__aiter__")
    with pytest.raises(TypeError):
        class Sub(ch.ChannelHarness):
            pass


METHODS = [
    (ch.ChannelHarness, "events", "($self)", "Subscribe to lifecycle events."),
    (ch.ChannelHarness, "detach", "($self, channel_id)", "Detach a channel by id."),
    (ch.ChannelHarness, "open_thread", "($self, channel_id, peer, target)", "Open a thread bound to a `PyCallable`."),
    (ch.ChannelHarness, "close_thread", "($self, thread_id)", None),
    (ch.ChannelHarness, "send", "($self, thread_id, content)", "Admin send — bypasses the bound target."),
    (ch.ChannelHarness, "list_channels", "($self)", None),
    (ch.ChannelHarness, "list_threads", "($self, channel_id)", None),
    (ch.ChannelHarness, "list_messages", "($self, thread_id, limit)", None),
    (ch.ChannelHarness, "shutdown", "($self)", "Graceful shutdown — detaches every provider."),
    (ch.ChannelEventStream, "recv", "($self)", None),
    (ch.InMemoryProvider, "push_inbound", "($self, peer, provider_msg_id, text)",
     "Push an inbound message. `peer`, `provider_msg_id`, `text` are\n"
     "required; the harness fills in `thread_id` from `(channel, peer)`."),
    (ch.MessageContent, "text", "(text)", None),
    (ch.MessageContent, "attachment", "(media_ref, mime, caption=None)", None),
    (ch.MessageContent, "to_dict", "($self)", None),
    (ch.ThreadRef, "snapshot", "($self)", None),
]


@pytest.mark.parametrize("cls,name,signature,doc", METHODS, ids=[f"{c.__name__}.{n}" for c, n, _, _ in METHODS])
def test_method_signatures_and_docstrings(cls, name, signature, doc):
    member = getattr(cls, name)
    assert member.__text_signature__ == signature
    assert (member.__doc__ or None) == doc


def test_attach_memory_docstring_speaks_of_native_providers():
    doc = ch.ChannelHarness.attach_memory.__doc__
    assert ch.ChannelHarness.attach_memory.__text_signature__ == "($self, provider)"
    lines = doc.split("\n")
    assert lines[0] == "Attach an in-memory provider under `spec.channel_id`."
    assert len(lines) == 4
    assert "in-memory provider" in lines[1] and "natively" in doc and "`Config`" in doc


# ---------------------------------------------------------------------------------------
# MessageContent


def test_text_content():
    c = MC.text("hi")
    assert (c.kind, c.as_text, c.to_dict()) == ("text", "hi", {"kind": "text", "text": "hi"})
    assert repr(c) == 'MessageContent(Text { text: "hi" })'
    assert repr(MC.text('say "x"\n')) == r'MessageContent(Text { text: "say \"x\"\n" })'


def test_attachment_content_with_and_without_caption():
    bare = MC.attachment("m1", "image/png")
    assert bare.kind == "attachment"
    assert bare.as_text == ""
    assert list(bare.to_dict()) == ["kind", "media_ref", "mime"]
    assert repr(bare) == 'MessageContent(Attachment { media_ref: "m1", mime: "image/png", caption: None })'
    assert repr(MC.attachment("m1", "image/png", None)) == repr(bare)

    captioned = MC.attachment("m1", "image/png", caption="look")
    assert captioned.as_text == "look"
    assert list(captioned.to_dict()) == ["caption", "kind", "media_ref", "mime"]
    assert repr(captioned).endswith('caption: Some("look") })')


@pytest.mark.parametrize("call,argument", [
    (lambda: MC.text(5), "text"),
    (lambda: MC.attachment(1, "t"), "media_ref"),
    (lambda: MC.attachment("m", None), "mime"),
    (lambda: MC.attachment("m", "t", caption=3), "caption"),
])
def test_content_arguments_must_be_texts(call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call()


# ---------------------------------------------------------------------------------------
# InMemoryProvider


def test_provider_surface():
    p = ch.InMemoryProvider("web")
    assert p.channel_id == "web"
    assert repr(p).startswith("<kelvo_agents._native.channel.InMemoryProvider object at ")
    assert p.push_inbound("alice", "m1", "queued before attach") is None
    with pytest.raises(TypeError, match="^argument 'channel_id': "):
        ch.InMemoryProvider(5)


@pytest.mark.parametrize("args,argument", [
    ((1, 2, 3), "peer"),
    (("alice", 2, 3), "provider_msg_id"),
    (("alice", "m1", None), "text"),
])
def test_push_inbound_converts_its_arguments_in_order(args, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        ch.InMemoryProvider("web").push_inbound(*args)


# ---------------------------------------------------------------------------------------
# The harness


@pytest.mark.asyncio
async def test_repr_lists_attached_ids():
    h = ch.ChannelHarness()
    assert repr(h) == "ChannelHarness(attached=[])"
    await h.attach_memory(ch.InMemoryProvider("web"))
    assert repr(h) == 'ChannelHarness(attached=["web"])'
    await h.attach_memory(ch.InMemoryProvider('say "hi"'))
    assert repr(h) == r'ChannelHarness(attached=["web", "say \"hi\""])'
    await h.shutdown()
    assert repr(h) == "ChannelHarness(attached=[])"


@pytest.mark.asyncio
async def test_attach_memory_emits_provider_connected():
    h = ch.ChannelHarness()
    s = h.events()
    await h.attach_memory(ch.InMemoryProvider("c1"))
    e = await next_event(s)
    assert list(e) == ["channel_id", "kind", "provider"]
    assert e == {"channel_id": "c1", "kind": "provider_connected", "provider": "memory"}
    await h.shutdown()


@pytest.mark.asyncio
async def test_attaching_an_id_twice_and_reattaching_after_detach():
    h = ch.ChannelHarness()
    p = ch.InMemoryProvider("web")
    await h.attach_memory(p)
    with pytest.raises(RuntimeError, match="^duplicate channel: web$"):
        await h.attach_memory(ch.InMemoryProvider("web"))
    s = h.events()
    assert await h.detach("web") is None
    assert await next_event(s) == {"channel_id": "web", "kind": "provider_disconnected", "provider": "memory",
                                   "reason": "detached"}
    with pytest.raises(RuntimeError, match="^provider error: InMemoryProvider already started$"):
        await h.attach_memory(p)
    assert repr(h) == "ChannelHarness(attached=[])"
    # The store keeps every channel ever attached.
    assert [c["id"] for c in await h.list_channels()] == ["web"]
    await h.attach_memory(ch.InMemoryProvider("web"))
    assert repr(h) == 'ChannelHarness(attached=["web"])'
    await h.shutdown()


@pytest.mark.asyncio
async def test_unknown_channels_are_refused():
    h = ch.ChannelHarness()
    s = h.events()
    with pytest.raises(RuntimeError, match="^unknown channel: ghost$"):
        await h.detach("ghost")
    with pytest.raises(RuntimeError, match="^unknown channel: ghost$"):
        await h.open_thread("ghost", "alice", echo_target())
    assert await quiet(s)


@pytest.mark.asyncio
async def test_argument_errors_are_raised_by_the_call_itself():
    h = ch.ChannelHarness()
    with pytest.raises(TypeError):
        h.attach_memory("web")
    with pytest.raises(TypeError, match="^argument 'target': "):
        h.open_thread("web", "alice", lambda x, ctx: x)
    with pytest.raises(TypeError, match="^argument 'content': "):
        h.send("web#alice", "plain text")
    with pytest.raises(OverflowError):
        h.list_messages("web#alice", -1)
    with pytest.raises(TypeError, match="^argument 'limit': "):
        h.list_messages("web#alice", "all")
    with pytest.raises(TypeError, match="^argument 'channel_id': "):
        h.detach(1)
    with pytest.raises(TypeError):
        ch.ChannelHarness.events(ch.InMemoryProvider("web"))


@pytest.mark.asyncio
async def test_thread_refs_and_their_snapshots():
    h, p, ref = await web_with_alice(echo_target("greeter"))
    assert ref.id == "web#alice"
    assert repr(ref) == "ThreadRef(id=web#alice)"
    snap = ref.snapshot()
    assert list(snap) == ["id", "channel", "peer", "target_kind", "target_label", "history_len"]
    assert snap == {"id": "web#alice", "channel": "web", "peer": "alice", "target_kind": "callable",
                    "target_label": "greeter", "history_len": 0}
    # Opening again swaps the target on the same record.
    again = await h.open_thread("web", "alice", echo_target("second"))
    assert ref.snapshot()["target_label"] == "second"
    assert again.id == ref.id
    peer_with_hash = await h.open_thread("web", "a#b", echo_target())
    assert peer_with_hash.id == "web#a#b"
    await h.shutdown()


@pytest.mark.asyncio
async def test_close_thread_emits_for_any_id_and_refs_stay_readable():
    h, p, ref = await web_with_alice()
    s = h.events()
    assert await h.close_thread("never#opened") is None
    assert await next_event(s) == {"kind": "thread_closed", "reason": "closed", "thread_id": "never#opened"}
    await h.close_thread("web#alice")
    assert (await next_event(s))["thread_id"] == "web#alice"
    assert await h.list_threads("web") == []
    assert ref.snapshot()["id"] == "web#alice"
    await h.shutdown()


@pytest.mark.asyncio
async def test_listings():
    h, p, ref = await web_with_alice()
    assert await h.list_channels() == [{
        "capabilities": {"attachments": False, "reactions": False, "text": True, "threads_native": False,
                         "typing": False, "voice": False},
        "config": None, "id": "web", "kind": "memory"}]
    [thread] = await h.list_threads("web")
    assert list(thread) == ["channel", "history_len", "id", "peer", "target_kind"]
    assert thread == {"channel": "web", "history_len": 0, "id": "web#alice", "peer": "alice", "target_kind": "callable"}
    assert await h.list_threads("never") == []
    assert await h.list_messages("never#opened", 0) == []

    s = h.events()
    for i in range(5):
        p.push_inbound("alice", f"p{i}", f"m{i}")
    sent = 0
    while sent < 5:
        sent += (await next_event(s, "message_sent")) is not None
    messages = await h.list_messages("web#alice", 0)
    assert len(messages) == 10
    inbound = messages[0]
    assert list(inbound) == ["at", "content", "direction", "id", "provider_msg_id", "thread_id"]
    assert inbound["direction"] == "inbound" and inbound["content"] == {"kind": "text", "text": "m0"}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z", inbound["at"])
    outbound = [m for m in messages if m["direction"] == "outbound"]
    assert list(outbound[0]) == ["at", "content", "direction", "id", "idempotency_key", "provider_msg_id", "thread_id"]
    assert outbound[0]["idempotency_key"].startswith("turn-" + inbound["id"] + "-")
    assert await h.list_messages("web#alice", 2) == messages[-2:]
    assert await h.list_messages("web#alice", 10) == messages
    # Turns change the live thread, not the store's copy.
    assert (await h.list_threads("web"))[0]["history_len"] == 0
    assert ref.snapshot()["history_len"] == 10
    await h.shutdown()


@pytest.mark.asyncio
async def test_shutdown_detaches_everything_and_can_be_repeated():
    idle = ch.ChannelHarness()
    assert await idle.shutdown() is None
    assert await idle.shutdown() is None

    h = ch.ChannelHarness()
    await h.attach_memory(ch.InMemoryProvider("a"))
    await h.attach_memory(ch.InMemoryProvider("b"))
    s = h.events()
    await h.shutdown()
    got = [await next_event(s), await next_event(s)]
    assert [(e["kind"], e["channel_id"]) for e in got] == [("provider_disconnected", "a"), ("provider_disconnected", "b")]
    await h.shutdown()
    assert await quiet(s)
    # Listings and events still work; nothing takes messages in any more, and a push that
    # could never be delivered is refused at once.
    late = ch.InMemoryProvider("c")
    await h.attach_memory(late)
    await h.open_thread("c", "alice", echo_target())
    with pytest.raises(RuntimeError, match="^transport error: memory inbox closed$"):
        late.push_inbound("alice", "p1", "hello?")
    assert [c["id"] for c in await h.list_channels()] == ["a", "b", "c"]
    await h.shutdown()


# ---------------------------------------------------------------------------------------
# Messages in and out


@pytest.mark.asyncio
async def test_a_python_agent_answers_each_message_once():
    seen = []
    h, p, ref = await web_with_alice(echo_target(seen=seen))
    s = h.events()
    p.push_inbound("alice", "m1", "hello")
    p.push_inbound("alice", "m1", "hello")
    got = []
    while len([e for e in got if e["kind"] in ("message_sent", "message_duplicate")]) < 2:
        got.append(await next_event(s))
    answered = [e for e in got if e["kind"] != "message_duplicate"]
    assert kinds(answered) == ["message_received", "turn_started", "turn_completed", "message_sent"]
    received = answered[0]
    assert received == {"kind": "message_received", "message_id": received["message_id"], "peer": "alice",
                        "summary": "hello", "thread_id": "web#alice"}
    assert answered[2]["output_summary"] == "re: hello"
    assert answered[3]["provider_msg_id"] == "mem-0"
    [dup] = [e for e in got if e["kind"] == "message_duplicate"]
    assert dup == {"kind": "message_duplicate", "provider_msg_id": "m1", "thread_id": "web#alice"}
    assert len(seen) == 1
    [inp] = seen
    assert list(inp) == ["channel", "content", "provider_msg_id", "thread", "user"]
    assert inp == {"channel": {"id": "web", "peer": "alice"}, "content": {"kind": "text", "text": "hello"},
                   "provider_msg_id": "m1", "thread": {"history_len": 1, "id": "web#alice"}, "user": "hello"}
    assert ref.snapshot()["history_len"] == 2
    await h.shutdown()


@pytest.mark.asyncio
async def test_messages_pushed_before_attach_come_first_and_need_an_open_thread():
    h = ch.ChannelHarness()
    p = ch.InMemoryProvider("web")
    for i in range(3):
        p.push_inbound("alice", f"p{i}", f"early {i}")
    s = h.events()
    await h.attach_memory(p)
    # Delivery starts before attach reports the channel: the two interleave.
    got = [await next_event(s) for _ in range(4)]
    assert [e["kind"] for e in got].count("provider_connected") == 1
    # Python gives a harness no default target: a thread must be opened first.
    errors = [e for e in got if e["kind"] == "error"]
    assert len(errors) == 3
    for e in errors:
        assert list(e) == ["kind", "reason"]
        assert e == {"kind": "error", "reason": "unknown thread: web#alice"}
    await h.open_thread("web", "alice", echo_target())
    p.push_inbound("alice", "p0", "early 0")  # not recorded before, so answered now
    got = await events_until(s, "turn_completed")
    assert kinds(got) == ["thread_opened", "message_received", "turn_started", "turn_completed"]
    assert got[0] == {"channel_id": "web", "kind": "thread_opened", "peer": "alice", "thread_id": "web#alice"}
    await h.shutdown()


@pytest.mark.asyncio
async def test_a_failing_callable_reports_an_error_and_completes_the_turn():
    def fail(inp, ctx):
        raise ValueError("no answer")

    h, p, ref = await web_with_alice(kc.lambda_(fail, "failing"))
    s = h.events()
    p.push_inbound("alice", "m1", "hi")
    got = await events_until(s, "turn_completed")
    assert kinds(got) == ["message_received", "turn_started", "error", "turn_completed"]
    error = got[2]
    assert list(error) == ["kind", "message_id", "reason", "thread_id"]
    assert error["reason"] == "internal: py callable: ValueError: no answer"
    assert got[3]["output_summary"] == ""
    assert await quiet(s)
    await h.shutdown()


@pytest.mark.parametrize("output,reply", [
    ("plain", "plain"),
    ({"output": "from output"}, "from output"),
    ({"text": "from text"}, "from text"),
    ({"content": {"kind": "text", "text": "from content"}}, "from content"),
    ({"content": 5, "text": "content unreadable"}, "content unreadable"),
    (7, None),
    (None, None),
    ("", None),
])
@pytest.mark.asyncio
async def test_what_the_callable_returns_becomes_the_reply(output, reply):
    h, p, ref = await web_with_alice(kc.lambda_(lambda inp, ctx: output, "fixed"))
    s = h.events()
    p.push_inbound("alice", "m1", "hi")
    done = (await events_until(s, "turn_completed"))[-1]
    assert done["output_summary"] == (reply or "")
    if reply is None:
        assert await quiet(s)
        assert len(await h.list_messages("web#alice", 0)) == 1
    else:
        assert (await next_event(s))["kind"] == "message_sent"
        assert (await h.list_messages("web#alice", 1))[0]["content"] == {"kind": "text", "text": reply}
    await h.shutdown()


def guest_thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


@pytest.mark.asyncio
async def test_callables_run_off_the_runtime_threads_and_coroutines_on_the_constructors_loop():
    names = []
    loops = []

    def sync_agent(inp, ctx):
        names.append(guest_thread_name())
        return "sync"

    async def async_agent(inp, ctx):
        loops.append(asyncio.get_running_loop())
        await asyncio.sleep(0)
        return "async"

    h = ch.ChannelHarness()
    p = ch.InMemoryProvider("web")
    await h.attach_memory(p)
    await h.open_thread("web", "alice", kc.lambda_(sync_agent))
    await h.open_thread("web", "bob", kc.lambda_(async_agent))
    s = h.events()
    p.push_inbound("alice", "m1", "hi")
    p.push_inbound("bob", "m2", "hi")
    summaries = []
    while len(summaries) < 2:
        summaries.append((await next_event(s, "turn_completed"))["output_summary"])
    assert summaries == ["sync", "async"]
    # Off the loop: the bridge worker that ran the step, once the step returned, or a pool thread.
    assert len(names) == 1 and names[0] in ("kelvo-asyncio", "kelvo-py-guest"), names
    assert loops == [asyncio.get_running_loop()]
    await h.shutdown()


def test_a_coroutine_agent_runs_on_the_loop_of_the_call_that_bound_it():
    # Made outside any loop, then driven from two loops in turn.
    h = ch.ChannelHarness()
    p = ch.InMemoryProvider("web")
    loops = []

    async def agent(inp, ctx):
        loops.append(asyncio.get_running_loop())
        return "ok"

    async def one_turn(msg_id):
        await h.open_thread("web", "alice", kc.lambda_(agent))
        s = h.events()
        p.push_inbound("alice", msg_id, "hi")
        done = await next_event(s, "turn_completed")
        return asyncio.get_running_loop(), done["output_summary"]

    async def call(method, *args):
        return await method(*args)

    asyncio.run(call(h.attach_memory, p))
    first = asyncio.run(one_turn("m1"))
    second = asyncio.run(one_turn("m2"))
    assert [first[1], second[1]] == ["ok", "ok"]
    assert loops == [first[0], second[0]]
    asyncio.run(call(h.shutdown))


@pytest.mark.asyncio
async def test_admin_sends():
    h, p, ref = await web_with_alice()
    first = await h.send("web#alice", MC.text("notice"))
    assert list(first) == ["provider_msg_id", "sent_at"]
    assert first["provider_msg_id"] == "mem-0"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", first["sent_at"])
    assert (await h.send("web#alice", MC.text("again")))["provider_msg_id"] == "mem-1"
    stored = await h.list_messages("web#alice", 0)
    assert [m["idempotency_key"][:6] for m in stored] == ["admin-", "admin-"]
    assert stored[0]["at"].endswith("Z")
    with pytest.raises(RuntimeError, match="^capability disabled on this channel: attachments$"):
        await h.send("web#alice", MC.attachment("m1", "image/png"))
    with pytest.raises(RuntimeError, match="^unknown thread: web#bob$"):
        await h.send("web#bob", MC.text("x"))
    await h.detach("web")
    with pytest.raises(RuntimeError, match="^unknown channel: web$"):
        await h.send("web#alice", MC.text("x"))
    with pytest.raises(RuntimeError, match="^transport error: memory inbox closed$"):
        p.push_inbound("alice", "m9", "after detach")
    await h.shutdown()


# ---------------------------------------------------------------------------------------
# Event streams


@pytest.mark.asyncio
async def test_streams_see_only_later_events_and_a_lagging_one_keeps_the_last_512():
    h = ch.ChannelHarness()
    lagging = h.events()
    for i in range(600):
        await h.close_thread(f"t{i}")
    late = h.events()
    got = [await next_event(lagging) for _ in range(512)]
    assert got[0]["thread_id"] == "t88" and got[-1]["thread_id"] == "t599"
    assert await quiet(lagging)
    assert await quiet(late)
    await h.close_thread("last")
    assert (await next_event(late))["thread_id"] == "last"
    await h.shutdown()


@pytest.mark.asyncio
async def test_concurrent_receives_on_one_stream_take_turns():
    h = ch.ChannelHarness()
    s = h.events()
    pending = [asyncio.ensure_future(s.recv()) for _ in range(3)]
    await asyncio.sleep(0.05)
    for i in range(3):
        await h.close_thread(f"t{i}")
    got = await asyncio.wait_for(asyncio.gather(*pending), HANG_GUARD)
    assert sorted(e["thread_id"] for e in got) == ["t0", "t1", "t2"]
    await h.shutdown()


@pytest.mark.asyncio
async def test_a_receive_given_up_as_its_event_arrives_loses_nothing():
    # Fewer events than a stream keeps, so none can be lost to lag.
    count = 300
    h = ch.ChannelHarness()
    s = h.events()

    async def emit():
        for i in range(count):
            await h.close_thread(f"t{i}")
            if i % 10 == 0:
                await asyncio.sleep(0)

    emitting = asyncio.ensure_future(emit())
    got = []
    while not emitting.done():
        try:
            got.append((await asyncio.wait_for(s.recv(), 0.0002))["thread_id"])
        except asyncio.TimeoutError:
            pass
    await emitting
    while len(got) < count:
        try:
            got.append((await asyncio.wait_for(s.recv(), 0.5))["thread_id"])
        except asyncio.TimeoutError:
            break
    assert got == [f"t{i}" for i in range(count)]
    await h.shutdown()


@pytest.mark.asyncio
async def test_recv_gives_none_once_the_harness_and_its_tasks_are_gone():
    h, p, ref = await web_with_alice()
    s = h.events()
    await h.shutdown()
    assert (await next_event(s))["kind"] == "provider_disconnected"
    del h
    gc.collect()
    assert await asyncio.wait_for(s.recv(), HANG_GUARD) is None
    assert await asyncio.wait_for(s.recv(), HANG_GUARD) is None


@pytest.mark.asyncio
async def test_a_harness_released_without_shutdown_shuts_down_and_its_streams_end():
    h, p, ref = await web_with_alice()
    s = h.events()
    p.push_inbound("alice", "m1", "hi")
    assert (await next_event(s, "message_sent"))["thread_id"] == "web#alice", "still referenced: it runs"
    del h
    gc.collect()
    assert kinds(await events_until(s, "provider_disconnected")) == ["provider_disconnected"]
    assert await asyncio.wait_for(s.recv(), HANG_GUARD) is None
    assert await asyncio.wait_for(s.recv(), HANG_GUARD) is None
    with pytest.raises(RuntimeError, match="^transport error: memory inbox closed$"):
        p.push_inbound("alice", "m2", "nobody delivers this")


RELEASED_HARNESSES = r"""
import asyncio, gc, os
from kelvo_agents._native import channel as ch

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

async def drained(stream):
    while await stream.recv() is not None:
        pass

async def round_of(n):
    providers, streams = [], []
    for i in range(n):
        h = ch.ChannelHarness()
        p = ch.InMemoryProvider(f"c{i}")
        await h.attach_memory(p)
        providers.append(p)
        streams.append(h.events())
        del h
    gc.collect()
    try:
        await asyncio.wait_for(asyncio.gather(*map(drained, streams)), 60)
    except asyncio.TimeoutError:
        raise SystemExit("streams still open")
    for p in providers:
        try:
            p.push_inbound("x", "m", "t")
        except RuntimeError as e:
            assert str(e) == "transport error: memory inbox closed", e
        else:
            raise SystemExit(f"{p.channel_id} still delivers")

async def main():
    await round_of(200)
    before = rss()
    await round_of(200)
    print(rss() - before)

asyncio.run(main())
"""


def test_released_harnesses_stop_polling_and_give_their_memory_back(package_env):
    out = subprocess.run([sys.executable, "-c", RELEASED_HARNESSES], capture_output=True, text=True, timeout=300,
                         env=package_env)
    assert out.returncode == 0, out.stderr
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return  # the sanitizer's quarantine of freed memory makes resident size meaningless
    assert int(out.stdout) < 5 * 1024 * 1024, f"a second round of 200 added {int(out.stdout)} bytes"
