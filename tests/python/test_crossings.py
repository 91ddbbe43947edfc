"""Crossings between asyncio, the native runtimes and Python guests: where guest code runs,
what cancellation reaches, what survives a closed loop or an exiting interpreter, which
context a guest sees, and the Python exception a guest failure carries as its cause.

Every wait is bounded: a guest that should overlap another meets it at a barrier with a
timeout, so running them one after the other fails instead of hanging."""
import asyncio
import contextvars
import gc
import random
import statistics
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import warnings
import weakref

import pytest
import pytest_asyncio

from kelvo_agents._native import agent, agent_sdk, guest, tool
from kelvo_agents._native import callable as kc

from kelvo_agents._native import errors

AgentError = errors.AgentError

request_id = contextvars.ContextVar("request_id", default=None)
BOUND = 20  # seconds: generous bound on any wait that must end


def until(predicate, timeout=BOUND):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def meeting(parties):
    """A guest that only returns once `parties` guests are inside it at the same time."""
    barrier = threading.Barrier(parties, timeout=BOUND)

    def meet(x, ctx):
        barrier.wait()
        return x

    return meet


# ---------------------------------------------------------------------------------------
# Blocking guests run on their own threads


@pytest.mark.asyncio
async def test_blocking_branches_of_a_fan_out_overlap_from_call_and_call_sync():
    meet = meeting(2)
    fan = kc.fan_out_({"a": kc.lambda_(meet), "b": kc.lambda_(meet)})
    assert await asyncio.wait_for(fan.call(1), BOUND) == {"a": 1, "b": 1}
    assert await asyncio.wait_for(asyncio.to_thread(fan.call_sync, 2), BOUND) == {"a": 2, "b": 2}


@pytest.mark.asyncio
async def test_a_native_awaitable_is_not_stalled_by_sleeping_guests():
    release = threading.Event()
    entered = threading.Semaphore(0)

    def blocked(x, ctx):
        entered.release()
        release.wait(BOUND)
        return x

    slow = kc.lambda_(blocked)
    pending = [asyncio.ensure_future(slow.call(i)) for i in range(8)]
    try:
        for _ in range(8):
            assert await asyncio.to_thread(entered.acquire, timeout=BOUND)
        # All eight hold a thread each; native work and another guest still go through.
        assert await asyncio.wait_for(kc.Callable.identity().call({"x": 1}), BOUND) == {"x": 1}
        assert await asyncio.wait_for(kc.lambda_(lambda x, ctx: x + 1).call(1), BOUND) == 2
    finally:
        release.set()
    assert await asyncio.gather(*pending) == list(range(8))


@pytest.mark.asyncio
async def test_a_timeout_fires_over_a_blocking_guest():
    release = threading.Event()
    bounded = kc.with_timeout_(kc.lambda_(lambda x, ctx: release.wait(BOUND)), 50)
    try:
        with pytest.raises(AgentError, match=r"^internal: timed out after 50ms$"):
            await asyncio.wait_for(bounded.call(1), BOUND)
        assert not release.is_set()  # the guest was still blocked when the timeout answered
    finally:
        release.set()


# ---------------------------------------------------------------------------------------
# A synchronous guest never blocks the caller's loop
#
# A workflow predicate and an event bus subscriber are synchronous interfaces: the native
# step that reaches one waits for its answer. That step must never be the loop's own thread,
# neither among the first steps of a new awaitable nor among those after a guest coroutine
# ended there.


def predicate_run(at_start):
    """A workflow run whose branch predicate calls `hook` (its first step, or after an async step)."""
    from kelvo_agents._native import workflow as kw

    def make(hook, input={"n": 1}):
        kw.clear_workflow_registries()

        class Step:
            async def call(self, x, ctx):
                return x

        kw.register_workflow_callable("step", Step())
        def predicate(value):
            answer = hook()  # a hook that answers nothing takes the "yes" branch
            return True if answer is None else bool(answer)

        kw.register_workflow_predicate("p", predicate)
        steps = {"b": {"kind": "branch", "predicate_key": "p", "if_true": "yes", "if_false": "no"}}
        if at_start:
            spec = {"id": "w", "entry": "b", "steps": steps}
        else:
            spec = {"id": "w", "entry": "a", "steps": {"a": {"kind": "invoke", "callable_key": "step"}, **steps},
                    "edges": [["a", "b"]]}
        return kw.WorkflowRunner.from_dict(spec).run(input)

    return make


def subscriber_run(at_start):
    """A harness run whose event bus subscriber calls `hook` (its first event, or after an async step)."""
    import _native_probe as probe
    P = probe.native

    def make(hook):
        bus = P.observability.EventBus()
        bus.subscribe(lambda event: hook())

        async def step(value, ctx):
            return value

        loop = P.harness.loop_strategy_from_callable(P.callable.lambda_(step))
        cap = P.harness.iteration_cap(0 if at_start else 1)
        return probe.ConstructibleHarness(P.harness.HarnessSpec("h", "1.0.0"), loop, cap, bus).run()

    return make


SYNC_GUEST_CASES = [
    ("predicate-first-step", predicate_run(True)),
    ("predicate-after-coroutine", predicate_run(False)),
    ("subscriber-first-step", subscriber_run(True)),
    ("subscriber-after-coroutine", subscriber_run(False)),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name,make", SYNC_GUEST_CASES, ids=[c[0] for c in SYNC_GUEST_CASES])
async def test_a_sleeping_synchronous_guest_leaves_the_loop_running(name, make):
    start = time.monotonic()
    run = asyncio.ensure_future(make(lambda: time.sleep(0.5)))
    created = time.monotonic() - start
    gaps = []

    async def tick():
        last = time.monotonic()
        while not run.done():
            await asyncio.sleep(0.01)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    await asyncio.wait_for(asyncio.gather(run, tick()), BOUND)
    assert created < 0.1, f"creating the awaitable took {created:.3f} s"
    # Blocked, the loop would stall for the whole 0.5 s; a loaded machine alone can stall it
    # for a few tens of milliseconds.
    assert max(gaps) < 0.25, f"the loop stalled for {max(gaps):.3f} s"


@pytest.mark.asyncio
@pytest.mark.parametrize("name,make", SYNC_GUEST_CASES, ids=[c[0] for c in SYNC_GUEST_CASES])
async def test_a_synchronous_guest_can_wait_for_the_loop(name, make):
    ready = threading.Event()
    waited = []

    def hook():
        start = time.monotonic()
        ready.wait(3)
        waited.append(time.monotonic() - start)

    async def set_soon():
        await asyncio.sleep(0.05)
        ready.set()

    await asyncio.wait_for(asyncio.gather(make(hook), set_soon()), BOUND)
    assert waited and max(waited) < 0.5, f"the guest waited {waited} s for the loop"


# ---------------------------------------------------------------------------------------
# Cancellation


@pytest.mark.asyncio
async def test_awaitables_cancelled_before_they_run_start_no_coroutine():
    ran = []

    async def body(x, ctx):
        ran.append(x)
        return x

    c = kc.lambda_(body)
    futures = [c.call(i) for i in range(2000)]
    for f in futures:
        f.cancel()
    results = await asyncio.gather(*futures, return_exceptions=True)
    assert all(isinstance(r, asyncio.CancelledError) for r in results)
    for _ in range(20):  # give anything that slipped through the chance to show
        await asyncio.sleep(0.01)
    assert ran == []


async def cancelled_while_inside(make_awaitable, inside, left):
    """Cancels the awaitable once a guest coroutine is running and waits until it saw the
    cancellation."""
    task = asyncio.ensure_future(make_awaitable())
    await asyncio.wait_for(inside.wait(), BOUND)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.wait_for(left.wait(), BOUND)


def guest_coroutine(inside, left, parties=1):
    count = {"in": 0, "cancelled": 0}

    async def body(x, ctx):
        count["in"] += 1
        if count["in"] == parties:
            inside.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            count["cancelled"] += 1
            if count["cancelled"] == parties:
                left.set()
            raise

    return body, count


@pytest.mark.asyncio
async def test_cancelling_a_call_cancels_the_guest_coroutine_it_awaits():
    inside, left = asyncio.Event(), asyncio.Event()
    body, count = guest_coroutine(inside, left)
    await cancelled_while_inside(lambda: kc.lambda_(body).call(1), inside, left)
    assert count == {"in": 1, "cancelled": 1}


@pytest.mark.asyncio
async def test_cancelling_a_fan_out_cancels_its_guest_branches():
    inside, left = asyncio.Event(), asyncio.Event()
    body, count = guest_coroutine(inside, left, parties=2)
    fan = kc.fan_out_({"a": kc.lambda_(body), "b": kc.lambda_(body)})
    await cancelled_while_inside(lambda: fan.call(1), inside, left)
    assert count == {"in": 2, "cancelled": 2}


@pytest.mark.asyncio
async def test_cancelling_a_turn_cancels_the_guest_strategy_it_awaits():
    inside, left = asyncio.Event(), asyncio.Event()

    class Memory:
        async def retrieve(self, ctx, budget):
            inside.set()
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                left.set()
                raise

        def store(self, item):
            return None

    guest.clear_factories()
    try:
        guest.register_strategy_factory("instruction", "k", lambda: Instruction())
        guest.register_strategy_factory("memory", "k", Memory())
        guest.register_strategy_factory("skill", "k", Skills())
        bot = agent.Agent.from_spec(agent.AgentSpec("a1", "mock"), "k", "k", "k")
        await cancelled_while_inside(lambda: bot.run_turn("hi"), inside, left)
    finally:
        guest.clear_factories()


@pytest_asyncio.fixture
async def bridge_faults():
    """Fails the test when the bridge left something behind: exceptions reported to the loop's
    handler or as unraisable (a result set on a cancelled future, a callback that failed) or
    coroutines that were never awaited."""
    loop = asyncio.get_running_loop()
    seen = []
    loop.set_exception_handler(lambda _loop, context: seen.append(context.get("message")))
    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(f"unraisable: {u.exc_type.__name__}: {u.exc_value}")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield seen
        gc.collect()
    sys.unraisablehook = previous_hook
    loop.set_exception_handler(None)
    seen.extend(str(w.message) for w in caught if issubclass(w.category, RuntimeWarning))
    assert seen == [], "the bridge left faults behind"


async def cancel_at_random_moments(make, n, seed):
    """Starts `n` awaitables and cancels most of them after 0 to 3 loop turns, sometimes after
    blocking the loop a moment, so that cancellations meet completions at every stage. Gives
    the outcomes."""
    rng = random.Random(seed)
    futures = [asyncio.ensure_future(make(i)) for i in range(n)]
    for i, f in enumerate(futures):
        for _ in range(rng.randrange(4)):
            await asyncio.sleep(0)
        if rng.random() < 0.3:
            # The loop looks away while native work finishes: its result is queued for a
            # future that is cancelled before the loop takes the result in.
            time.sleep(0.0002)
        if rng.random() < 0.8:
            f.cancel()
    return await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), BOUND)


@pytest.mark.asyncio
async def test_many_guest_calls_in_flight_each_get_their_own_outcome(bridge_faults):
    # Queued one behind the other on the guest runner, which runs them under one hold of the
    # GIL and resumes their callers after it: no outcome, context or error may change hands.
    def body(x, ctx):
        assert request_id.get() == x
        if x % 7 == 0:
            raise ValueError(f"refused {x}")
        return x * 2

    c = kc.lambda_(body)

    async def one(i):
        request_id.set(i)
        return await c.call(i)

    for _ in range(3):
        outcomes = await asyncio.wait_for(asyncio.gather(*(one(i) for i in range(500)), return_exceptions=True), BOUND)
        for i, r in enumerate(outcomes):
            if i % 7 == 0:
                assert isinstance(r, AgentError) and f"refused {i}" in str(r), (i, r)
                assert isinstance(r.__cause__, ValueError)
            else:
                assert r == i * 2, (i, r)
    assert bridge_faults == []


@pytest.mark.asyncio
async def test_cancellations_racing_completions_leave_nothing_behind(bridge_faults):
    async def slow_body(x, ctx):
        for _ in range(x % 3):
            await asyncio.sleep(0)
        return x

    cases = [("sync", kc.lambda_(lambda x, ctx: x)), ("async", kc.lambda_(slow_body)),
             ("fan-out", kc.fan_out_({"a": kc.lambda_(slow_body), "b": kc.lambda_(lambda x, ctx: x)}))]
    for seed, (name, c) in enumerate(cases):
        outcomes = await cancel_at_random_moments(c.call, 600, seed)
        for i, r in enumerate(outcomes):
            expected = {"a": i, "b": i} if name == "fan-out" else i
            assert isinstance(r, asyncio.CancelledError) or r == expected, (name, i, r)
    for _ in range(20):  # the guest work cancelled in flight winds down
        await asyncio.sleep(0.005)
    assert bridge_faults == []


@pytest.mark.asyncio
async def test_a_coroutine_returned_after_the_call_was_cancelled_never_runs(bridge_faults):
    entered, release = threading.Event(), threading.Event()
    ran = []

    async def body(x):
        ran.append(x)
        return x

    def returns_a_coroutine(x, ctx):
        entered.set()
        release.wait(BOUND)
        return body(x)

    task = asyncio.ensure_future(kc.lambda_(returns_a_coroutine).call(1))
    assert await asyncio.to_thread(entered.wait, BOUND)
    task.cancel()
    await asyncio.sleep(0.05)  # the cancellation reaches the call while the guest still runs
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(20):
        await asyncio.sleep(0.005)
    assert ran == []  # and bridge_faults: the coroutine was closed, not dropped unawaited


def run_script(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def test_a_coroutine_for_a_closed_loop_fails_and_releases_the_guest():
    # The first step blocks while the loop closes; the second hands a coroutine to that
    # closed loop, which must fail at once and let go of everything.
    out = run_script("""
        import asyncio, gc, threading, time, weakref
        from kelvo_agents._native import callable as kc
        release, entered = threading.Event(), threading.Event()
        def first(x, ctx):
            entered.set()
            release.wait(20)
            return x
        class Second:
            async def invoke(self, x, ctx):
                return x
        second = Second()
        watch = weakref.ref(second)
        p = kc.Pipeline.from_(kc.lambda_(first))
        p.then(kc.lambda_(second))
        pipeline = p.build()
        async def main():
            asyncio.ensure_future(pipeline.call(1))
            while not entered.is_set():
                await asyncio.sleep(0.001)
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        loop.close()
        del loop, p, pipeline, second
        release.set()
        deadline = time.monotonic() + 20
        while watch() is not None and time.monotonic() < deadline:
            kc.Callable.identity()  # entering the module applies references dropped off-thread
            gc.collect()
            time.sleep(0.01)
        print("released" if watch() is None else "kept alive")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "released"


def test_interpreter_exit_while_a_guest_call_runs():
    # The guest never returns; the process still ends at once and cleanly.
    out = run_script("""
        import asyncio, threading
        from kelvo_agents._native import callable as kc
        entered = threading.Event()
        def stuck(x, ctx):
            entered.set()
            threading.Event().wait()
        async def main():
            asyncio.ensure_future(kc.lambda_(stuck).call(1))
            while not entered.is_set():
                await asyncio.sleep(0.001)
        asyncio.run(main())
        print("exiting")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting"
    assert "Fatal" not in out.stderr and "terminate" not in out.stderr


def test_interpreter_exit_while_a_guest_returns_into_finalization():
    # The guest is released only once the interpreter is finalizing: the thread that ran it
    # is ended by the interpreter on its way back, without taking the process down.
    out = run_script("""
        import asyncio, threading
        from kelvo_agents._native import callable as kc
        entered, release = threading.Event(), threading.Event()
        def slow(x, ctx):
            entered.set()
            release.wait(20)
            return sum(range(1000))
        class ReleaseOnTeardown:
            def __del__(self):
                release.set()
        keeper = ReleaseOnTeardown()
        async def main():
            asyncio.ensure_future(kc.lambda_(slow).call(1))
            while not entered.is_set():
                await asyncio.sleep(0.001)
        asyncio.run(main())
        print("exiting")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting"


# A finalizer of user code that blocks, run on one of our threads while the interpreter
# finalizes: the interpreter ends the thread when it asks for the lock back, and that unwind
# must get through every frame of ours. The finalizer waits for the interpreter's teardown,
# so the thread asks for the lock back while the interpreter finalizes.
SLOW_FINALIZER = """
    import asyncio, gc, threading, time
    from kelvo_agents._native import callable as kc
    entered, release = threading.Event(), threading.Event()
    class Slow(dict):
        def __del__(self):
            entered.set()
            release.wait(20)
    class ReleaseOnTeardown:
        # In a cycle, with the collector off: only the interpreter's last collection, once it
        # is finalizing, frees it.
        def __del__(self, release=release, sleep=time.sleep):
            release.set()
            sleep(0.2)
    gc.disable()
    keeper = ReleaseOnTeardown()
    keeper.cycle = keeper
    del keeper
    {setup}
    async def main():
        asyncio.ensure_future(target.call(1))
        while not entered.is_set():
            await asyncio.sleep(0.001)
    asyncio.run(main())
    print("exiting")
"""

FINALIZER_CASES = [
    # A guest's result is dropped once it has been read.
    ("returned-object", """
    target = kc.lambda_(lambda x, ctx: Slow())
    """),
    # A factory's per-call instance is dropped after its method returns.
    ("factory-instance", """
    from kelvo_agents._native import guest, instruction
    class Prompt(Slow):
        def render(self, ctx, budget):
            return {"system_prompt": "p"}
    guest.register_strategy_factory("instruction", "slow", lambda: Prompt())
    strategy = instruction.instruction_strategy_from_factory("slow")
    class target:
        call = staticmethod(lambda x: instruction._resolve(strategy, 1))
    """),
]


@pytest.mark.parametrize("name,setup", FINALIZER_CASES, ids=[c[0] for c in FINALIZER_CASES])
def test_a_blocking_finalizer_at_exit_does_not_abort(name, setup):
    script = textwrap.dedent(SLOW_FINALIZER).replace("{setup}", textwrap.dedent(setup).strip())
    # Each run lasts as long as the exit's wait for threads inside the engine: run them side by side.
    runs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True) for _ in range(20)]
    for run in runs:
        out, err = run.communicate(timeout=120)
        assert run.returncode == 0, err
        assert out.strip() == "exiting"


# ---------------------------------------------------------------------------------------
# Context


@pytest.mark.asyncio
async def test_synchronous_guests_see_the_callers_context_and_cannot_change_it():
    def read(x, ctx):
        seen = request_id.get()
        request_id.set("changed by the guest")
        return seen

    c = kc.lambda_(read)
    request_id.set("r-1")
    assert await c.call(None) == "r-1"
    assert request_id.get() == "r-1"
    fan = kc.fan_out_({"a": c, "b": c})
    assert await fan.call(None) == {"a": "r-1", "b": "r-1"}

    def blocking_caller():
        request_id.set("r-2")
        return c.call_sync(None)

    assert await asyncio.to_thread(blocking_caller) == "r-2"


# ---------------------------------------------------------------------------------------
# Errors keep their origin


class Instruction:
    def render(self, ctx, budget):
        return {"system_prompt": "p", "estimated_tokens": 1}


class Memory:
    def retrieve(self, ctx, budget):
        return []

    def store(self, item):
        return None


class Skills:
    def applicable(self, ctx, budget):
        return []


def raising_sync(*args):
    raise ValueError("bad")


async def raising_async(*args):
    await asyncio.sleep(0)
    raise ValueError("bad")


class FailingInstruction:
    def __init__(self, fn):
        self.render = fn


class FailingTool:
    def __init__(self, fn):
        self.invoke = fn


async def callable_failure(fn):
    await kc.lambda_(fn).call(1)


async def tool_failure(fn):
    guest.register_tool_factory("t", FailingTool(fn), tool.ToolDescriptor("t", "t", "t tool"))
    await agent_sdk.invoke_tool("t", {})


async def strategy_failure(fn):
    guest.register_strategy_factory("instruction", "k", FailingInstruction(fn))
    guest.register_strategy_factory("memory", "k", Memory())
    guest.register_strategy_factory("skill", "k", Skills())
    await agent.Agent.from_spec(agent.AgentSpec("a1", "mock"), "k", "k", "k").run_turn("hi")


ORIGIN_CASES = [
    ("callable sync", callable_failure, raising_sync, "internal: py callable: ValueError: bad"),
    ("callable async", callable_failure, raising_async, "internal: py callable await: ValueError: bad"),
    ("tool sync", tool_failure, raising_sync, "tool invocation failed: guest tool: ValueError: bad"),
    ("tool async", tool_failure, raising_async, "tool invocation failed: guest tool await: ValueError: bad"),
    ("strategy sync", strategy_failure, raising_sync, "strategy resolution failed: guest instruction k: ValueError: bad"),
    # The guest call protocol reports a failed coroutine as a RuntimeError around its text.
    ("strategy async", strategy_failure, raising_async,
     "strategy resolution failed: guest instruction k: RuntimeError: ValueError: bad"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name,run,fn,text", ORIGIN_CASES, ids=[c[0] for c in ORIGIN_CASES])
async def test_a_guest_exception_is_the_cause_of_the_error_it_raises(name, run, fn, text):
    guest.clear_factories()
    try:
        with pytest.raises(AgentError) as info:
            await run(fn)
    finally:
        guest.clear_factories()
    assert str(info.value) == text
    cause = info.value.__cause__
    assert type(cause) is ValueError and str(cause) == "bad"
    frames = [f.name for f in traceback.extract_tb(cause.__traceback__)]
    assert fn.__name__ in frames  # the traceback reaches into the guest's own code


def test_an_error_without_a_python_origin_has_no_cause():
    with pytest.raises(AgentError) as info:
        kc.with_timeout_(kc.lambda_(lambda x, ctx: time.sleep(1)), 1).call_sync(1)
    assert str(info.value) == "internal: timed out after 1ms"
    assert info.value.__cause__ is None


def test_a_guest_exception_survives_call_sync_as_the_cause():
    with pytest.raises(AgentError) as info:
        kc.lambda_(raising_sync).call_sync(1)
    assert str(info.value) == "internal: py callable: ValueError: bad"
    assert type(info.value.__cause__) is ValueError


# ---------------------------------------------------------------------------------------
# Blocking guests of one turn overlap


class MeetingTool:
    def __init__(self, meet):
        self.meet = meet

    def invoke(self, *args):
        self.meet(None, None)
        return "met"


@pytest.mark.asyncio
async def test_blocking_python_tools_of_one_model_response_overlap():
    import _native_probe as probe

    native = probe.native
    meet = meeting(2)
    native.guest.clear_factories()
    try:
        for kind, target in (("instruction", Instruction()), ("memory", Memory()), ("skill", Skills())):
            native.guest.register_strategy_factory(kind, "k", target)
        for name in ("a", "b"):
            native.guest.register_tool_factory(name, MeetingTool(meet), native.tool.ToolDescriptor(name, name, "meets"))
        assert await asyncio.wait_for(probe.scripted_turn("k", ["a", "b"]), BOUND) == ("done", 2)
    finally:
        native.guest.clear_factories()


@pytest.mark.asyncio
async def test_blocking_python_strategies_of_one_turn_overlap():
    meet = meeting(2)

    class MeetingMemory(Memory):
        def retrieve(self, ctx, budget):
            meet(None, None)
            return []

    class MeetingSkills:
        def applicable(self, ctx, budget):
            meet(None, None)
            return []

    guest.clear_factories()
    try:
        guest.register_strategy_factory("instruction", "k", Instruction())
        guest.register_strategy_factory("memory", "k", MeetingMemory())
        guest.register_strategy_factory("skill", "k", MeetingSkills())
        bot = agent.Agent.from_spec(agent.AgentSpec("a1", "mock"), "k", "k", "k")
        assert (await asyncio.wait_for(bot.run_turn("hi"), BOUND)).text
    finally:
        guest.clear_factories()


# ---------------------------------------------------------------------------------------
# Every adapter runs synchronous guest code on an engine thread, never the loop's


def thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()


class Where:
    """A guest whose every method records the name of the thread it ran on."""

    def __init__(self, result):
        self.threads = []
        self.result = result

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args):
            self.threads.append(thread_name())
            return self.result
        return method


async def tracer_flush(where):
    from kelvo_agents._native import observability as obs
    guest.register_tracer_factory("where", where)
    await obs.tracer_from_factory("where").flush()


async def scorer_score(where):
    from kelvo_agents._native import eval as ev
    guest.register_scorer_factory("where", where)
    await ev.build_guest_async_scorer("where").score(1, 1)


async def instruction_render(where):
    from kelvo_agents._native import instruction as ins
    guest.register_strategy_factory("instruction", "where", where)
    await ins._resolve(ins.instruction_strategy_from_factory("where"), 1)


ADAPTER_CASES = [
    ("tracer", tracer_flush, None),
    ("scorer", scorer_score, {"passed": True, "score": 1.0, "note": ""}),
    ("instruction", instruction_render, {"system_prompt": "p"}),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name,run,result", ADAPTER_CASES, ids=[c[0] for c in ADAPTER_CASES])
async def test_adapters_run_synchronous_guests_off_the_loop(name, run, result):
    where = Where(result)
    guest.clear_factories()
    try:
        await asyncio.wait_for(run(where), BOUND)
    finally:
        guest.clear_factories()
    # The bridge worker that ran the step runs the guest once the step has returned, or a pool
    # thread does.
    assert len(where.threads) == 1 and where.threads[0] in ("kelvo-asyncio", "kelvo-py-guest"), where.threads


# ---------------------------------------------------------------------------------------
# A finished call goes on at once, whatever runs after it on that thread


@pytest.mark.asyncio
async def test_a_call_finished_first_is_answered_while_the_next_one_still_runs():
    # B waits for something A's caller does once A has answered: held behind B, A's answer
    # would come only when B gave up.
    gate = threading.Event()
    quick = kc.lambda_(lambda x, ctx: x)
    waits = kc.lambda_(lambda x, ctx: gate.wait(5))
    for _ in range(5):
        gate.clear()
        a = asyncio.ensure_future(quick.call(1))
        b = asyncio.ensure_future(waits.call(2))
        assert await asyncio.wait_for(a, BOUND) == 1
        gate.set()
        assert await asyncio.wait_for(b, BOUND) is True, "B waited out its timeout: A was answered after B"


@pytest.mark.asyncio
async def test_quick_calls_ahead_of_a_slow_one_are_answered_before_it_ends():
    slow = kc.lambda_(lambda x, ctx: time.sleep(1.0) or x)
    quick = kc.lambda_(lambda x, ctx: x)
    start = time.monotonic()
    quick_ones = [asyncio.ensure_future(quick.call(i)) for i in range(20)]
    late = asyncio.ensure_future(slow.call(-1))
    assert await asyncio.wait_for(asyncio.gather(*quick_ones), BOUND) == list(range(20))
    answered = time.monotonic() - start
    assert not late.done()
    assert answered < 0.8, f"the quick calls were answered after {answered:.2f} s"
    assert await asyncio.wait_for(late, BOUND) == -1


def test_a_workflow_branch_that_waits_for_the_loop_takes_the_right_branch():
    out = run_script("""
        import asyncio, threading, time
        from kelvo_agents._native import workflow as kw
        from kelvo_agents._native import callable as kc
        seen = threading.Event()
        class Step:
            def call(self, x, ctx):
                return x
        kw.register_workflow_callable("step", Step())
        # The predicate waits for what the loop does once its own quick call has answered.
        kw.register_workflow_predicate("p", lambda v: seen.wait(2))
        spec = {"id": "w", "entry": "b", "steps": {
            "b": {"kind": "branch", "predicate_key": "p", "if_true": "yes", "if_false": "no"},
            "yes": {"kind": "invoke", "callable_key": "step"},
            "no": {"kind": "invoke", "callable_key": "step"}}}
        quick = kc.lambda_(lambda x, ctx: x)
        ahead = kc.lambda_(lambda x, ctx: time.sleep(0.0003) or x)
        async def main():
            wrong = 0
            for _ in range(10):
                seen.clear()
                # A short call ahead, then the loop's own quick call, then the predicate's call
                # right behind it, while the first still runs.
                first = asyncio.ensure_future(ahead.call(0))
                mine = asyncio.ensure_future(quick.call(1))
                run = asyncio.ensure_future(kw.WorkflowRunner.from_dict(spec).run({"n": 1}))
                await mine
                seen.set()
                await first
                result = await run
                if "no" in str(result) and "yes" not in str(result):
                    wrong += 1
            print("wrong", wrong)
        asyncio.run(main())
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "wrong 0"


# ---------------------------------------------------------------------------------------
# An idle loop uses no CPU


def test_an_idle_loop_burns_no_cpu_after_results_race_its_waker():
    # Results arriving from other threads race the loop's reader many times; after each round
    # the idle loop must sleep in its selector, not spin on a readable fd with nothing queued.
    out = run_script("""
        import asyncio, gc, time
        from kelvo_agents._native import callable as kc
        gc.disable()  # a collection on the loop's thread is CPU of its own
        ident = kc.Callable.identity()
        async def main():
            # A spinning loop runs its selector over and over; one that sleeps runs it once or
            # twice. The count tells a spin from a thread that merely took page faults or a
            # sanitizer's bookkeeping on a loaded machine, which costs CPU time as well.
            selector = asyncio.get_running_loop()._selector
            select, selects = selector.select, 0
            def counted(timeout=None):
                nonlocal selects
                selects += 1
                return select(timeout)
            selector.select = counted
            burning = 0
            for _ in range(3000):
                # Many answers at once, from several workers, while the loop reads its waker.
                await asyncio.gather(*(ident.call(i) for i in range(64)))
                # Then one awaited alone, whose answer may come while the loop's thread waits
                # for it directly, without the fd.
                await ident.call(0)
                cpu, before = time.thread_time(), selects
                await asyncio.sleep(0.002)
                if time.thread_time() - cpu > 0.0015 and selects - before > 10:
                    burning += 1
            print("burning", burning)
        asyncio.run(main())
    """, timeout=300)  # a sanitized build takes minutes over its 3,000 rounds
    assert out.returncode == 0, out.stderr
    burning = int(out.stdout.split()[-1])
    # A loaded machine may keep the loop busy through a round now and then; a race lost left it
    # spinning in 19 to 45 rounds of 3,000.
    assert burning <= 6, out.stdout


# ---------------------------------------------------------------------------------------
# A loop closed with tasks still pending is freed


def test_a_loop_closed_without_cancelling_its_guest_tasks_is_freed():
    out = run_script("""
        import asyncio, gc, time, weakref
        from kelvo_agents._native import callable as kc
        forever = asyncio.Event
        async def never_ends(x, ctx):
            await forever().wait()
        target = kc.lambda_(never_ends)
        loops = []
        for _ in range(20):
            loop = asyncio.new_event_loop()
            async def main():
                asyncio.ensure_future(target.call(1))
                await asyncio.sleep(0.01)  # the guest coroutine is running on the loop
            loop.run_until_complete(main())
            loop.close()  # without cancelling: asyncio.run would cancel the tasks first
            loops.append(weakref.ref(loop))
            del loop
        deadline = time.monotonic() + 20
        while any(r() is not None for r in loops) and time.monotonic() < deadline:
            kc.Callable.identity()  # entering the module applies references dropped off-thread
            gc.collect()
            time.sleep(0.01)
        print("alive", sum(r() is not None for r in loops))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip().splitlines()[-1] == "alive 0"


# ---------------------------------------------------------------------------------------
# A guest coroutine's KeyboardInterrupt or SystemExit stays where it was raised

INTERRUPT_SCRIPT = """
    import asyncio, gc, sys, warnings
    from kelvo_agents._native import callable as kc
    from kelvo_agents._native import guest, observability as obs
    EXC = {exc}
    calls = []
    async def raises(x, ctx):
        calls.append(x)
        raise EXC()
    async def fine(x, ctx):
        return x
    {setup}
    loop = asyncio.new_event_loop()
    first = None
    try:
        loop.run_until_complete(start())
    except BaseException as e:  # what asyncio raises out of the loop
        first = type(e).__name__
    later = []
    for _ in range(3):
        try:
            later.append(loop.run_until_complete(asyncio.sleep(0.05, "ok")))
        except BaseException as e:
            later.append(type(e).__name__)
    loop.close()
    gc.collect()
    print(first, later, len(calls))
"""

INTERRUPT_CASES = [
    ("retry", """
    composite = kc.with_retry_(kc.lambda_(raises), max_attempts=4, initial_backoff_ms=1)
    async def start():
        return await composite.call(1)
    """),
    ("fallbacks", """
    composite = kc.with_fallbacks_(kc.lambda_(raises), [kc.lambda_(raises), kc.lambda_(fine)])
    async def start():
        return await composite.call(1)
    """),
    ("tracer", """
    class Tracer:
        async def on_event(self, event):
            calls.append(event)
            raise EXC()
    guest.register_tracer_factory("t", Tracer())
    bus = obs.EventBus()
    bus.attach_tracer(obs.tracer_from_factory("t"))
    async def start():
        for _ in range(3):
            bus.emit_agent_turn("a", 1, 1, 1)
        await asyncio.sleep(1)
    """),
]


@pytest.mark.parametrize("exc", ["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("name,setup", INTERRUPT_CASES, ids=[c[0] for c in INTERRUPT_CASES])
def test_a_guest_coroutines_interrupt_ends_the_composite_and_never_comes_back(name, setup, exc):
    script = textwrap.dedent(INTERRUPT_SCRIPT).replace("{setup}", textwrap.dedent(setup).strip()).replace(
        "{exc}", exc)
    out = run_script(script)
    assert out.returncode == 0, out.stderr
    first, rest = out.stdout.strip().split(" ", 1)
    assert first == exc
    # No further attempt, alternate or hook call, and no later run of the loop interrupted.
    assert rest == "['ok', 'ok', 'ok'] 1", out.stdout
    assert "never retrieved" not in out.stderr, out.stderr


def test_nested_blocking_calls_past_the_thread_limit_raise_recursion_error():
    out = run_script("""
        import sys
        from kelvo_agents._native import callable as kc
        sys.setrecursionlimit(10000)
        depth = [0]
        def nest(x, ctx):
            depth[0] = max(depth[0], x)
            return kc.lambda_(nest).call_sync(x + 1)
        try:
            kc.lambda_(nest).call_sync(1)
        except Exception as e:
            text = str(e)
        print(depth[0], "RecursionError" in text and "2048" in text)
    """)
    assert out.returncode == 0, out.stderr
    depth, named = out.stdout.split()
    # The outermost call is the caller's own; every nested one waits on an engine thread.
    assert int(depth) == 2049 and named == "True", out.stdout


# ---------------------------------------------------------------------------------------
# An awaiting task leaves its loop its turns
#
# An engine call that answers at once settles its await without suspending; a task awaiting
# such calls back to back must still give the loop passes, or it holds timers, I/O and every
# other task.

def engine_call(kind):
    """One quick awaitable of the engine, made anew on each call."""
    if kind == "lambda":
        quick = kc.lambda_(lambda x, ctx: x)
        return lambda: quick.call(1)
    if kind == "identity":
        ident = kc.Callable.identity()
        return lambda: ident.call(1)
    guest.register_strategy_factory("instruction", "k", Instruction())
    guest.register_strategy_factory("memory", "k", Memory())
    guest.register_strategy_factory("skill", "k", Skills())
    bot = agent.Agent.from_spec(agent.AgentSpec("a", "mock"), "k", "k", "k")
    return lambda: bot.run_turn("hi")


async def beats_beside(awaiting, seconds):
    """(beats, longest gap) of a 1 ms ticker while a task awaits `awaiting()` back to back."""
    beats, gaps, stop = 0, [0.0], False

    async def tick():
        nonlocal beats
        last = time.monotonic()
        while not stop:
            await asyncio.sleep(0.001)
            now = time.monotonic()
            gaps.append(now - last)
            last = now
            beats += 1

    ticker = asyncio.ensure_future(tick())
    await asyncio.sleep(0)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        await awaiting()
    stop = True
    await ticker
    return beats, max(gaps)


@pytest.mark.asyncio
@pytest.mark.parametrize("kind", ["lambda", "identity", "mock-turn"])
async def test_a_task_awaiting_engine_calls_back_to_back_leaves_the_loop_its_turns(kind):
    loop = asyncio.get_running_loop()

    def settled_from_a_thread():
        fut = loop.create_future()
        threading.Thread(target=loop.call_soon_threadsafe, args=(fut.set_result, 1)).start()
        return fut

    call = engine_call(kind)
    try:
        await call()
        # Short windows of each, taken in turn: a machine loaded by other work stalls either
        # ticker now and then (a plain future's alone has shown gaps of 44-468 ms beside
        # sanitized runs), and such a stall lands in one window, which the median of the windows'
        # longest gaps leaves out. A task that starves its loop does so in every window.
        base, ours = [], []
        for _ in range(5):
            base.append(await beats_beside(settled_from_a_thread, 0.2))
            ours.append(await beats_beside(call, 0.2))
        base_beats, beats = sum(b for b, _ in base), sum(b for b, _ in ours)
        base_gap, gap = statistics.median(g for _, g in base), statistics.median(g for _, g in ours)

        async def back_to_back():
            while True:
                await call()

        start = time.monotonic()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(back_to_back(), 0.2)
        fired = time.monotonic() - start
    finally:
        guest.clear_factories()
    figures = (f"ticker beside a thread's future {base_beats} beats, median longest gap {base_gap:.4f} s; "
               f"beside {kind} {beats}, {gap:.4f} s")
    # Beside a plain future settled from a thread, a 1 ms ticker beats about every 1.1 ms; a task
    # that never gave the loop a turn left it a few hundred beats a second, with gaps of
    # hundreds of milliseconds.
    assert beats >= base_beats / 2, figures
    assert gap <= max(0.02, 3 * base_gap), figures
    assert fired < 0.25, f"wait_for(..., 0.2) fired after {fired:.3f} s"


# ---------------------------------------------------------------------------------------
# A synchronous guest that blocks holds up only the work that called it
#
# The native step that reaches a synchronous guest (a predicate, a subscriber) waits for it.
# What else the thread held meanwhile (starts queued behind it, its call batch)
# goes on elsewhere: calls made before and after answer while the guest still waits.


class FrameCalls:
    """lambda_ of the test extension's own copy of the engine: its calls and its awaitables
    share one copy's state."""

    def __init__(self, fn):
        import _frame_test
        self.f, self.fn = _frame_test, fn

    def call(self, x):
        return self.f.guest_call(lambda value: self.fn(value, None), x)


def sync_first_run():
    import _frame_test as f
    return FrameCalls, lambda hook: f.sync_guest_first(hook)


def subscriber_first_run():
    # The probe's own copy of the module runs the harness: the quick calls come from that copy
    # too, so that every piece of the crossing is one copy's.
    import _native_probe as probe
    return probe.native.callable.lambda_, subscriber_run(True)


def workflow_predicate_run():
    # A run of a new input each time: a run of an input seen before answers from its record.
    make = predicate_run(True)
    runs = iter(range(1_000_000))

    def run(hook):
        return make(hook, {"n": next(runs)})

    return kc.lambda_, run


def branch_predicate_run():
    def run(hook):
        return kc.branch_(lambda v: hook(), kc.lambda_(lambda x, ctx: "yes"), kc.lambda_(lambda x, ctx: "no")).call(1)

    return kc.lambda_, run


BLOCKING_GUEST_CASES = [
    ("synchronous-guest-in-the-first-step", sync_first_run, True),
    ("harness-subscriber", subscriber_first_run, None),
    ("workflow-predicate", workflow_predicate_run, {"branch": "yes"}),
    ("branch-predicate", branch_predicate_run, "yes"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("name,make,answer", BLOCKING_GUEST_CASES, ids=[c[0] for c in BLOCKING_GUEST_CASES])
async def test_calls_around_a_blocking_synchronous_guest_answer_while_it_waits(name, make, answer):
    calls, start_run = make()
    order = []
    quick = calls(lambda x, ctx: order.append(x) or x)
    for trial in range(4):
        answered = threading.Event()
        order.clear()

        def hook():
            order.append("guest")
            return answered.wait(2)

        start = time.monotonic()
        before = [quick.call(i) for i in range(3)]
        run = start_run(hook)
        after = quick.call(9)
        assert await asyncio.wait_for(asyncio.gather(*before, after), BOUND) == [0, 1, 2, 9]
        took = time.monotonic() - start
        answered.set()
        result = await asyncio.wait_for(run, BOUND)
        # Held behind the guest, the calls would answer only when it gave up, after 2 s.
        assert took < 0.25, f"trial {trial}: the calls answered after {took:.3f} s"
        if answer is not None:
            assert result == answer, f"trial {trial}: {result!r}"
        # Every guest ran once. Their order is not asked for: the calls' guests and the guest that
        # the run's own steps reach run side by side, and calls whose starts ran on different
        # workers reach the lane in the order those workers get there, which a loaded machine
        # has shown to differ from the order the calls were made in.
        assert sorted(x for x in order if x != "guest") == [0, 1, 2, 9] and "guest" in order, order


# ---------------------------------------------------------------------------------------
# A loop closed with guest coroutines pending lets go at once


def test_loops_closed_with_calls_in_flight_are_let_go_by_one_collection():
    out = run_script("""
        import asyncio, gc, os, weakref
        from kelvo_agents._native import callable as kc
        plain = kc.lambda_(lambda x, ctx: x)
        async def quick(x, ctx):
            return x
        async def forever(x, ctx):
            await asyncio.sleep(3600)
        quick_c, forever_c = kc.lambda_(quick), kc.lambda_(forever)
        def descriptors():
            return len(os.listdir("/proc/self/fd"))
        async def calls():
            pending = [plain.call(i) for i in range(5)] + [quick_c.call(i) for i in range(5)]
            pending += [forever_c.call(i) for i in range(3)]
            await asyncio.sleep(0)
            return pending
        kc.Callable.identity()
        gc.collect()
        before = descriptors()
        loops = []
        for _ in range(200):
            loop = asyncio.new_event_loop()
            loop.run_until_complete(calls())
            loop.close()  # without cancelling what is in flight
            loops.append(weakref.ref(loop))
            del loop
        gc.collect()
        print(sum(r() is not None for r in loops), descriptors() - before)
    """, timeout=120)
    assert out.returncode == 0, out.stderr
    alive, grown = (int(v) for v in out.stdout.split())
    assert alive <= 2 and grown <= 3, out.stdout
