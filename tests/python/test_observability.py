"""Trace events, the event bus and its streams, run trees and tracers."""
import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from kelvo_agents._native import guest, observability as obs

# Only a guard against hangs: every wait here is expected to end far sooner.
HANG_GUARD = 10


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def attached():
    bus = obs.EventBus()
    builder = obs.RunTreeBuilder()
    builder.attach(bus)
    return bus, builder


def test_submodule_layout():
    assert obs.__all__ == ["Event", "EventBus", "EventStream", "RunTreeBuilder", "Tracer", "jsonl_tracer",
                           "lang_smith_tracer", "stdout_tracer", "tracer_from_factory"]
    for cls in (obs.Event, obs.EventStream, obs.Tracer):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()
    assert repr(obs.RunTreeBuilder()) == "RunTreeBuilder()"
    assert repr(obs.stdout_tracer()) == "Tracer(handle)"
    assert "RunTreeBuilder" in obs.Tracer.__doc__


# ---------------------------------------------------------------------------------------
# Events and the bus


def capture(bus):
    seen = []
    bus.subscribe(seen.append)
    return seen


def test_event_views_and_dict_forms():
    bus = obs.EventBus()
    seen = capture(bus)
    bus.emit_tool_invoked("calc", 2**64 - 1, 12, True)
    bus.emit_run("backpressure")
    bus.emit_run("backpressure", run_id="r1", parent_run_id="p\"1")
    bus.emit_agent_turn("a1", 3, 4, 5)
    bus.emit_workflow_step("wf", "s1", "invoke", 6, False)

    tool, anonymous, with_parent, turn, step = seen
    assert tool.to_dict() == {"correlation_id": None, "timestamp_ms": tool.timestamp_ms,
                              "event": {"args_hash": 2**64 - 1, "elapsed_ms": 12, "kind": "tool_invoked", "ok": True,
                                        "tool_id": "calc"}}
    assert list(tool.to_dict()) == ["correlation_id", "event", "timestamp_ms"]
    assert list(tool.to_dict()["event"]) == ["args_hash", "elapsed_ms", "kind", "ok", "tool_id"]
    assert repr(tool) == f"Event(kind=tool_invoked, ts={tool.timestamp_ms}, run=None)"
    assert (tool.run_id, tool.parent_run_id, tool.tags) == (None, None, [])
    assert tool.tags is not tool.tags

    d = anonymous.to_dict()
    assert d["run_id"] == "run-anonymous" and "parent_run_id" not in d and "tags" not in d
    assert d["event"] == {"kind": "backpressure", "actor_path": "/python", "queued": 0, "dropped": 0}
    assert repr(with_parent).endswith('run=Some("r1"))')
    assert with_parent.parent_run_id == 'p"1'

    assert turn.to_dict()["event"] == {"agent_id": "a1", "cached_tokens": 0, "elapsed_ms": 5, "finish_reason": None,
                                       "input_tokens": 3, "kind": "agent_turn", "output_tokens": 4,
                                       "reasoning_tokens": 0}
    assert step.kind == "workflow_step" and step.to_dict()["event"]["ok"] is False
    assert all(e.timestamp_ms > 0 for e in seen)


@pytest.mark.parametrize("call, error, message", [
    (lambda b: b.emit_run("agent_turn"), RuntimeError, "emit_run: use the typed helper for agent_turn"),
    (lambda b: b.emit_run("backpressure", run_id=5), TypeError, "argument 'run_id': "),
    (lambda b: b.emit_tool_invoked("t", 1, 2, 1), TypeError, "argument 'ok': "),
    (lambda b: b.emit_agent_turn("a", -1, 0, 0), OverflowError, ""),
    (lambda b: b.emit_agent_turn("a", 2**32, 0, 0), OverflowError, ""),
    (lambda b: b.emit_tool_invoked("t", 2**64, 0, True), OverflowError, ""),
    (lambda b: b.emit_workflow_step("w", "s", None, 0, True), TypeError, "argument 'step_kind': "),
    (lambda b: b.attach_tracer(obs.RunTreeBuilder()), TypeError, "argument 'tracer': "),
])
def test_bad_arguments_raise_and_publish_nothing(call, error, message):
    bus = obs.EventBus()
    seen = capture(bus)
    with pytest.raises(error) as raised:
        call(bus)
    assert str(raised.value).startswith(message)
    assert seen == []


def test_callbacks_run_in_order_and_a_failing_one_is_discarded_silently(capfd):
    bus = obs.EventBus()
    order = []

    def failing(ev):
        order.append("failing")
        raise ValueError("boom")

    bus.subscribe(42)  # not callable: accepted, and every call of it fails
    bus.subscribe(failing)
    bus.subscribe(lambda ev: order.append("after"))
    bus.emit_agent_turn("a", 1, 1, 1)
    bus.emit_agent_turn("a", 1, 1, 1)
    assert order == ["failing", "after"] * 2
    out, err = capfd.readouterr()
    assert err == ""


def test_a_callback_may_emit_and_subscribe_on_the_bus_calling_it():
    bus = obs.EventBus()
    order = []

    def first(ev):
        order.append(("first", ev.run_id))
        if ev.run_id == "outer":
            bus.emit_run("backpressure", run_id="inner")
            bus.subscribe(lambda e: order.append(("late", e.run_id)))

    bus.subscribe(first)
    bus.subscribe(lambda ev: order.append(("second", ev.run_id)))
    bus.emit_run("backpressure", run_id="outer")
    assert order == [("first", "outer"), ("second", "outer"), ("first", "inner"), ("second", "inner"),
                     ("late", "inner")]


@pytest.mark.asyncio
async def test_streams_yield_later_events_in_order():
    bus = obs.EventBus()
    bus.emit_agent_turn("before", 1, 1, 1)
    first = bus.stream()
    bus.emit_agent_turn("e1", 1, 1, 1)
    second = bus.stream()
    for who in ("e2", "e3"):
        bus.emit_agent_turn(who, 1, 1, 1)

    async def take(stream, n):
        out = []
        async for ev in stream:
            out.append(ev.to_dict()["event"]["agent_id"])
            if len(out) == n:
                return out

    assert await asyncio.wait_for(take(first, 3), HANG_GUARD) == ["e1", "e2", "e3"]
    assert await asyncio.wait_for(take(second, 2), HANG_GUARD) == ["e2", "e3"]


@pytest.mark.asyncio
async def test_a_waiting_reader_wakes_on_the_next_emit():
    bus = obs.EventBus()
    stream = bus.stream()
    pending = asyncio.ensure_future(stream.__anext__())
    await asyncio.sleep(0)
    bus.emit_run("backpressure", run_id="late")
    ev = await asyncio.wait_for(pending, HANG_GUARD)
    assert ev.run_id == "late"


@pytest.mark.asyncio
@pytest.mark.parametrize("emitted_before_the_cancel", [False, True])
async def test_cancelling_a_waiting_read_loses_no_event(emitted_before_the_cancel):
    # Emitted before the cancel, the event has already woken the waiting read when the
    # cancellation reaches it: the read's finished result is then dropped, and the event
    # must go to the next read instead.
    bus = obs.EventBus()
    stream = bus.stream()
    waiting = asyncio.ensure_future(stream.__anext__())
    await asyncio.sleep(0.02)
    if emitted_before_the_cancel:
        bus.emit_run("backpressure", run_id="r1")
        time.sleep(0.05)  # the runtime side hands the event over meanwhile
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    if not emitted_before_the_cancel:
        bus.emit_run("backpressure", run_id="r1")
    bus.emit_run("backpressure", run_id="r2")
    got = [(await asyncio.wait_for(stream.__anext__(), HANG_GUARD)).run_id for _ in range(2)]
    assert got == ["r1", "r2"]


@pytest.mark.asyncio
async def test_a_stream_ends_after_its_queue_once_the_bus_is_gone():
    bus = obs.EventBus()
    stream = bus.stream()
    bus.emit_run("backpressure", run_id="q1")
    bus.emit_run("backpressure", run_id="q2")
    del bus
    gc.collect()
    got = []
    async for ev in stream:
        got.append(ev.run_id)
    assert got == ["q1", "q2"]
    with pytest.raises(StopAsyncIteration) as ended:
        await stream.__anext__()
    assert ended.value.args == ("",)


def test_anext_needs_a_running_loop_and_then_takes_nothing():
    bus = obs.EventBus()
    stream = bus.stream()
    with pytest.raises(RuntimeError):
        stream.__anext__()
    bus.emit_run("backpressure", run_id="kept")
    with pytest.raises(RuntimeError):
        stream.__anext__()

    async def first():
        return await stream.__anext__()

    assert asyncio.run(first()).run_id == "kept"


# ---------------------------------------------------------------------------------------
# Run trees


@pytest.mark.asyncio
async def test_events_without_a_run_make_no_runs():
    bus, builder = attached()
    bus.emit_agent_turn("a", 1, 1, 1)
    bus.emit_tool_invoked("t", 1, 1, True)
    bus.emit_workflow_step("w", "s", "k", 1, True)
    assert await builder.flush_jsonl() == []
    assert await builder.flush_langsmith("p") == []


@pytest.mark.asyncio
async def test_a_backpressure_run_in_every_output(capfd):
    bus, builder = attached()
    bus.emit_run("backpressure", run_id="r1")
    await builder.flush_stdout()
    assert capfd.readouterr().out == "- backpressure:/python [Other] 0 ms\n"

    [line] = await builder.flush_jsonl()
    record = json.loads(line)
    assert list(record) == ["run_id", "parent_run_id", "kind", "name", "started_at_ms", "ended_at_ms", "tags",
                            "events", "children", "error"]
    assert (record["kind"], record["ended_at_ms"], len(record["events"])) == ("other", None, 1)
    [ls] = await builder.flush_langsmith("p")
    assert (json.loads(ls)["run_type"], json.loads(ls)["project"]) == ("chain", "p")

    bus.emit_run("backpressure", run_id="r1")
    [line] = await builder.flush_jsonl()
    assert len(json.loads(line)["events"]) == 2
    bus.emit_run("backpressure")
    bus.emit_run("backpressure")
    lines = await builder.flush_jsonl()
    assert [json.loads(l)["run_id"] for l in lines] == ["r1", "run-anonymous"]
    assert len(json.loads(lines[1])["events"]) == 2


@pytest.mark.asyncio
async def test_an_unknown_parent_becomes_a_placeholder_above_its_child(capfd):
    bus, builder = attached()
    bus.emit_run("backpressure", run_id="r1", parent_run_id="p1")
    await builder.flush_stdout()
    assert capfd.readouterr().out == "- (parent) [Other] 0 ms\n  - backpressure:/python [Other] 0 ms\n"
    parent, child = map(json.loads, await builder.flush_jsonl())
    assert (parent["run_id"], parent["name"], parent["children"]) == ("p1", "(parent)", ["r1"])
    assert child["parent_run_id"] == "p1"


@pytest.mark.asyncio
async def test_flushes_consume_nothing():
    bus, builder = attached()
    bus.emit_run("backpressure", run_id="r1")
    first = await builder.flush_jsonl()
    assert await builder.flush_jsonl() == first
    bus.emit_run("backpressure", run_id="r2")
    assert len(await builder.flush_jsonl()) == 2
    bus.emit_run("backpressure", run_id="r3", parent_run_id="unknown")
    assert len(await builder.flush_jsonl()) == 4


@pytest.mark.asyncio
@pytest.mark.parametrize("links, order, depths", [
    # "c" is listed under both "a" and "b": written under each.
    ([("a", "r"), ("b", "r"), ("c", "a"), ("c", "b")], ["r", "a", "c", "b", "c"], [0, 1, 2, 1, 2]),
    # "x" and "y" name each other as parent, so no root leads to them; they still show.
    ([("q", None), ("x", "y"), ("y", "x")], ["q", "x", "y"], [0, 0, 1]),
])
async def test_walks_show_every_run_under_each_parent(capfd, links, order, depths):
    bus, builder = attached()
    for run, parent in links:
        bus.emit_run("backpressure", run_id=run, parent_run_id=parent)
    assert [json.loads(line)["run_id"] for line in await builder.flush_jsonl()] == order
    # Every run that the service records show is written by the other flushes too.
    assert {json.loads(r)["id"] for r in await builder.flush_langsmith("p")} == set(order)
    await builder.flush_stdout()
    printed = capfd.readouterr().out.splitlines()
    assert [(len(line) - len(line.lstrip(" "))) // 2 for line in printed] == depths


@pytest.mark.asyncio
async def test_empty_stdout_flush_prints_nothing(capfd):
    assert await obs.RunTreeBuilder().flush_stdout() is None
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------------------------------------
# Tracers


@pytest.mark.asyncio
@pytest.mark.parametrize("make", [obs.stdout_tracer, lambda: obs.jsonl_tracer("/nonexistent/x.jsonl"),
                                  lambda: obs.lang_smith_tracer("", "p")])
async def test_native_tracers_ignore_on_event_and_read_only_their_attached_tree(make, capfd):
    bus = obs.EventBus()
    events = capture(bus)
    bus.emit_run("backpressure", run_id="r1")
    tracer = make()
    assert await tracer.on_event(events[0]) is None
    assert await tracer.flush() is None  # an empty tree: nothing is written anywhere
    assert capfd.readouterr().out == ""


@pytest.mark.asyncio
async def test_an_attached_stdout_tracer_prints_its_tree(capfd):
    bus = obs.EventBus()
    tracer = obs.stdout_tracer()
    bus.attach_tracer(tracer)
    bus.emit_run("backpressure", run_id="r1", parent_run_id="p1")
    await tracer.flush()
    assert capfd.readouterr().out == "- (parent) [Other] 0 ms\n  - backpressure:/python [Other] 0 ms\n"


@pytest.mark.asyncio
async def test_jsonl_tracer_appends_every_run_on_every_flush(tmp_path):
    path = tmp_path / "trace.jsonl"
    path.write_text("kept\n")
    bus = obs.EventBus()
    tracer = obs.jsonl_tracer(str(path))
    bus.attach_tracer(tracer)
    for i in range(5):
        bus.emit_run("backpressure", run_id=f"r{i}", parent_run_id="root")
    await tracer.flush()
    await asyncio.gather(*(tracer.flush() for _ in range(4)))
    lines = path.read_text().splitlines()
    assert lines[0] == "kept"
    runs = [json.loads(l)["run_id"] for l in lines[1:]]
    assert runs[:6] == ["root", "r0", "r1", "r2", "r3", "r4"]
    assert sorted(runs) == sorted(runs[:6] * 5)


@pytest.mark.asyncio
async def test_jsonl_tracer_in_a_missing_directory(tmp_path):
    path = tmp_path / "missing" / "trace.jsonl"
    tracer = obs.jsonl_tracer(str(path))
    await tracer.flush()
    assert not path.parent.exists()
    bus = obs.EventBus()
    bus.attach_tracer(tracer)
    bus.emit_run("backpressure", run_id="r1")
    with pytest.raises(Exception) as raised:
        await tracer.flush()
    assert type(raised.value).__name__ == "AgentError"
    assert str(raised.value).startswith("internal: file sink open: ")


def test_lang_smith_tracer_takes_a_key_but_never_keeps_it():
    with pytest.raises(TypeError, match="argument '_api_key': "):
        obs.lang_smith_tracer(b"key", "p")
    with pytest.raises(TypeError, match="argument 'project': "):
        obs.lang_smith_tracer("key", None)
    secret = "sk-" + "x" * 40
    before = sys.getrefcount(secret)
    tracer = obs.lang_smith_tracer(secret, "p")
    assert sys.getrefcount(secret) == before
    assert secret not in repr(tracer)
    assert obs.lang_smith_tracer("", "p") is not None


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's quarantine of freed memory makes resident size meaningless")
@pytest.mark.asyncio
async def test_lang_smith_tracer_stages_nothing_it_cannot_hand_back():
    # Its records could never be read, so flushing must not grow memory without bound.
    bus = obs.EventBus()
    tracer = obs.lang_smith_tracer("key", "p")
    bus.attach_tracer(tracer)
    for i in range(200):
        bus.emit_run("backpressure", run_id=f"r{i}-" + "x" * 200)
    await tracer.flush()
    rss = []
    for _ in range(3):
        for _ in range(100):
            await tracer.flush()
        rss.append(_rss_kb())
    # Staging 200 records of ~450 bytes per flush would add about 9 MB per round.
    assert rss[-1] - rss[0] < 4096, rss


def _rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


# ---------------------------------------------------------------------------------------
# Python-registered tracers


def test_tracer_from_factory_needs_a_registration():
    with pytest.raises(KeyError, match=r'no guest factory registered under \("tracer", "nope"\)'):
        obs.tracer_from_factory("nope")


@pytest.mark.asyncio
async def test_guest_tracer_resolution_per_call():
    calls = []

    class Fresh:
        def __init__(self):
            calls.append("made")

        def on_event(self, ev):
            calls.append(("event", ev.kind))

        async def flush(self):
            await asyncio.sleep(0)
            calls.append("flushed")

    guest.register_tracer_factory("fn", lambda: Fresh())
    tracer = obs.tracer_from_factory("fn")
    ev = _one_event()
    await tracer.on_event(ev)
    await tracer.flush()
    assert calls == ["made", ("event", "backpressure"), "made", "flushed"]

    class AsClass:
        seen = []

        @staticmethod
        def on_event(ev):
            AsClass.seen.append(ev.run_id)

        @staticmethod
        def flush():
            AsClass.seen.append("flush")

    guest.register_tracer_factory("cls", AsClass)
    t = obs.tracer_from_factory("cls")
    await t.on_event(ev)
    await t.flush()
    assert AsClass.seen == ["r1", "flush"]


@pytest.mark.asyncio
async def test_guest_tracer_failures():
    class OnlyFlush:
        def flush(self):
            return 42  # any value that is not a coroutine is ignored

    guest.register_tracer_factory("silent", OnlyFlush())
    t = obs.tracer_from_factory("silent")
    assert await t.on_event(_one_event()) is None
    assert await t.flush() is None

    class Nothing:
        pass

    guest.register_tracer_factory("none", Nothing())
    with pytest.raises(Exception) as raised:
        await obs.tracer_from_factory("none").flush()
    assert str(raised.value) == "internal: py tracer flush: AttributeError: 'Nothing' object has no attribute 'flush'"

    class Raises:
        def on_event(self, ev):
            raise ValueError("nope")

        async def flush(self):
            raise KeyError("late")

    guest.register_tracer_factory("raises", Raises())
    t = obs.tracer_from_factory("raises")
    with pytest.raises(Exception, match="^internal: py tracer on_event: ValueError: nope$"):
        await t.on_event(_one_event())
    with pytest.raises(Exception, match="^internal: await: KeyError: 'late'$"):
        await t.flush()


@pytest.mark.asyncio
async def test_a_tracer_built_from_a_key_keeps_its_target():
    seen = []
    guest.register_tracer_factory("k", type("A", (), {"flush": staticmethod(lambda: seen.append("a"))}))
    tracer = obs.tracer_from_factory("k")
    guest.register_tracer_factory("k", type("B", (), {"flush": staticmethod(lambda: seen.append("b"))}))
    await tracer.flush()
    assert seen == ["a"]


@pytest.mark.asyncio
async def test_an_attached_guest_tracer_gets_every_event_in_order_on_the_callers_loop():
    got = []
    done = asyncio.Event()
    loop = asyncio.get_running_loop()

    class Recorder:
        async def on_event(self, ev):
            assert asyncio.get_running_loop() is loop
            got.append(ev.run_id)
            if len(got) == 20:
                done.set()

        def flush(self):
            pass

    guest.register_tracer_factory("rec", Recorder())
    bus = obs.EventBus()
    bus.attach_tracer(obs.tracer_from_factory("rec"))
    for i in range(20):
        bus.emit_run("backpressure", run_id=f"r{i}")
    await asyncio.wait_for(done.wait(), HANG_GUARD)
    assert got == [f"r{i}" for i in range(20)]


def test_emitting_never_waits_for_a_tracer_that_needs_the_emitters_loop():
    # The tracer's coroutine can only run on the loop that is emitting: an emitter that
    # waited for it would never get back to its loop.
    code = textwrap.dedent("""
        import asyncio
        from kelvo_agents._native import guest, observability as obs
        async def main():
            gate = asyncio.Event()
            finished = []
            class Slow:
                async def on_event(self, ev):
                    await gate.wait()
                    finished.append(ev.run_id)
            guest.register_tracer_factory("slow", Slow())
            bus = obs.EventBus()
            bus.attach_tracer(obs.tracer_from_factory("slow"))
            bus.emit_run("backpressure", run_id="a")
            bus.emit_run("backpressure", run_id="b")
            assert finished == []
            gate.set()
            for _ in range(1000):
                if len(finished) == 2:
                    break
                await asyncio.sleep(0.01)
            print(finished)
        asyncio.run(main())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['a', 'b']"


def _one_event():
    bus = obs.EventBus()
    seen = capture(bus)
    bus.emit_run("backpressure", run_id="r1")
    return seen[0]
