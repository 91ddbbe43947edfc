"""The harness submodule: specs, strategy handles, the key-built Harness with its guest loop
and termination strategies, and (through the probe module's copy) the constructible Harness,
its events on an observability EventBus and the factory-built strategies."""
import asyncio

import pytest

import _native_probe as probe
from kelvo_agents import _native
from kelvo_agents._native import callable as callable_mod
from kelvo_agents._native import errors, guest, harness, strategy

P = probe.native  # the probe's own copy of the module: its objects go to the probes


pytestmark = pytest.mark.usefixtures("clean_registries")


class Recorder:
    """An observability EventBus of the probe's copy that keeps the harness events it gets, as
    (harness_id, iteration, outcome, budget_remaining_tokens)."""

    def __init__(self):
        self.bus = P.observability.EventBus()
        self._events = []
        self.bus.subscribe(self._events.append)

    def events(self):
        out = []
        for e in self._events:
            assert e.kind == "harness_iteration"
            d = e.to_dict()["event"]
            out.append((d["harness_id"], d["iteration"], d["outcome"], d["budget_remaining_tokens"]))
        return out


def spec(id="h", tokens=None, module=_native):
    if tokens is None:
        return module.harness.HarnessSpec(id, "1.0.0")
    return module.harness.HarnessSpec(id, "1.0.0", tokens)


class CountingLoop:
    """Continues with the iteration it sees as working memory; finishes at `finish_at`."""

    def __init__(self, finish_at=None):
        self.states = []
        self.finish_at = finish_at

    def step(self, state):
        self.states.append(state)
        if state["iteration"] == self.finish_at:
            return {"kind": "done", "output": "end", "label": "fin"}
        return {"kind": "continue", "working_memory": state["iteration"], "label": "s"}


async def run_keyed(loop, termination_key, loop_key="loop", module=_native):
    module.guest.register_loop_strategy_factory(loop_key, loop)
    return await module.harness.Harness.from_spec(spec(module=module), loop_key, termination_key).run()


# ---------------------------------------------------------------------------------------
# Submodule layout and the two Harness classes


def test_submodule_lists_harness_twice_and_names_the_key_built_class():
    assert harness.__all__ == ["HarnessSpec", "IterationCapTermination", "LoopStrategy", "TerminationStrategy",
                               "HarnessState", "StepEvent", "Harness", "iteration_cap", "termination_from_factory",
                               "loop_strategy_from_callable", "loop_strategy_from_factory", "Harness"]
    H = harness.Harness
    assert hasattr(H, "from_spec") and not hasattr(H, "as_callable")
    with pytest.raises(TypeError, match="^No constructor defined for Harness$"):
        H()
    assert "Harness.from_spec(spec, loop_key, termination_key)" in H.__doc__
    assert H.from_spec.__text_signature__ == "(spec, loop_key, termination_key)"
    assert H.run.__text_signature__ == "($self)"


def test_the_shadowed_class_is_the_constructible_one():
    first, second = probe.ConstructibleHarness, P.harness.Harness
    assert first is not second
    for attr in ("__name__", "__qualname__", "__module__"):
        assert getattr(first, attr) == getattr(second, attr)
    assert first.__module__ == "kelvo_agents._native.harness"
    assert first.__text_signature__ == "(spec, loop_strategy, termination, bus=None)"
    assert hasattr(first, "as_callable") and not hasattr(first, "from_spec")


def test_guest_gets_the_two_registration_functions():
    assert guest.__all__[-2:] == ["register_loop_strategy_factory", "register_termination_factory"]
    h = guest.register_loop_strategy_factory("k", object())
    assert repr(h) == "GuestHandle(kind=loop_strategy, key=k)"
    assert repr(guest.register_termination_factory("t", object())) == "GuestHandle(kind=termination, key=t)"
    assert guest.list_factories("loop_strategy") == ["k"]
    assert '"loop_strategy"' in guest.register_loop_strategy_factory.__doc__
    with pytest.raises(TypeError, match="^argument 'key': "):
        guest.register_termination_factory(1, object())


# ---------------------------------------------------------------------------------------
# Value classes and handles


def test_harness_spec_defaults_and_representation():
    s = harness.HarnessSpec("h", "1.0.0")
    assert (s.id, s.version, s.initial_token_budget, s.eval_suite_id) == ("h", "1.0.0", 8000, None)
    assert repr(s) == "HarnessSpec(id=h, version=1.0.0, tokens=8000)"
    s = harness.HarnessSpec("h", "2.1.0-rc.1+b7", initial_token_budget=5, eval_suite_id="suite")
    assert (s.version, s.initial_token_budget, s.eval_suite_id) == ("2.1.0-rc.1+b7", 5, "suite")


@pytest.mark.parametrize("args, exc, text", [
    (("h", "one"), ValueError, None),
    ((1, "1.0.0"), TypeError, "^argument 'id': "),
    (("h", 1), TypeError, "^argument 'version': "),
    (("h", "1.0.0", -1), OverflowError, None),
    (("h", "1.0.0", 2**32), OverflowError, None),
    (("h", "1.0.0", 8000, 3), TypeError, "^argument 'eval_suite_id': "),
])
def test_harness_spec_refuses_bad_arguments(args, exc, text):
    with pytest.raises(exc, match=text):
        harness.HarnessSpec(*args)


def test_iteration_cap_value_class_and_strategy_handles():
    cap = harness.IterationCapTermination(3)
    assert (cap.cap, repr(cap)) == (3, "IterationCapTermination(cap=3)")
    with pytest.raises(OverflowError):
        harness.IterationCapTermination(-1)
    assert repr(harness.iteration_cap(3)) == "TerminationStrategy(handle)"
    assert type(harness.iteration_cap(0)) is harness.TerminationStrategy
    for cls in (harness.LoopStrategy, harness.TerminationStrategy, harness.HarnessState, harness.StepEvent):
        with pytest.raises(TypeError, match="^No constructor defined for "):
            cls()


def test_factory_functions_look_up_their_strategy_kinds():
    with pytest.raises(KeyError, match=r'no guest factory registered under \("strategy:termination", "k"\)'):
        harness.termination_from_factory("k")
    with pytest.raises(KeyError, match=r'no guest factory registered under \("strategy:loop", "k"\)'):
        harness.loop_strategy_from_factory("k")
    # The kinds that Harness.from_spec reads are not these.
    guest.register_termination_factory("k", object())
    guest.register_loop_strategy_factory("k", object())
    with pytest.raises(KeyError):
        harness.termination_from_factory("k")
    guest.register_strategy_factory("termination", "k", object())
    guest.register_strategy_factory("loop", "k", object())
    assert repr(harness.termination_from_factory("k")) == "TerminationStrategy(handle)"
    assert repr(harness.loop_strategy_from_factory("k")) == "LoopStrategy(handle)"
    with pytest.raises(TypeError, match="^argument 'callable': "):
        harness.loop_strategy_from_callable(lambda x: x)


# ---------------------------------------------------------------------------------------
# Harness.from_spec: keys


@pytest.mark.asyncio
@pytest.mark.parametrize("key, steps", [
    ("iteration_cap", 100), ("iteration_cap:32", 32), ("iteration_cap:+7", 7), ("iteration_cap:0", 0),
])
async def test_iteration_cap_keys(key, steps):
    loop = CountingLoop()
    result = await run_keyed(loop, key)
    assert len(loop.states) == steps
    assert result == (steps if steps else None)


@pytest.mark.parametrize("key, text", [
    ("iteration_cap:", "iteration_cap requires an integer N (got ): cannot parse integer from empty string"),
    ("iteration_cap:-1", "iteration_cap requires an integer N (got -1): invalid digit found in string"),
    ("iteration_cap:3x", "iteration_cap requires an integer N (got 3x): invalid digit found in string"),
    ("iteration_cap:18446744073709551616",
     "iteration_cap requires an integer N (got 18446744073709551616): number too large to fit in target type"),
    ("iteration_capx", 'unrecognized termination key iteration_capx; expected "iteration_cap" or "iteration_cap:<N>"'),
])
def test_malformed_iteration_cap_keys(key, text):
    guest.register_loop_strategy_factory("loop", CountingLoop())
    with pytest.raises(ValueError) as info:
        harness.Harness.from_spec(spec(), "loop", key)
    assert str(info.value) == text


@pytest.mark.asyncio
async def test_a_registration_under_an_iteration_cap_key_is_never_used():
    class Stop:
        def should_terminate(self, state):
            return True

    guest.register_termination_factory("iteration_cap", Stop())
    loop = CountingLoop()
    assert await run_keyed(loop, "iteration_cap:2") == 2
    assert len(loop.states) == 2


def test_missing_registrations():
    with pytest.raises(KeyError) as info:
        harness.Harness.from_spec(spec(), "nope", "iteration_capx")  # the loop key is checked first
    assert info.value.args[0] == ("no loop_strategy registered with key nope; register one via "
                                  "guest.register_loop_strategy_factory()")
    guest.register_loop_strategy_factory("loop", CountingLoop())
    with pytest.raises(KeyError) as info:
        harness.Harness.from_spec(spec(), "loop", "mine")
    assert info.value.args[0] == ('no termination registered with key mine; register one via '
                                  'guest.register_termination_factory() or use "iteration_cap[:<N>]"')
    with pytest.raises(TypeError, match="^argument 'spec': "):
        harness.Harness.from_spec("h", "loop", "iteration_cap")
    with pytest.raises(TypeError, match="^argument 'termination_key': "):
        harness.Harness.from_spec(spec(), "loop", None)


@pytest.mark.asyncio
async def test_a_built_harness_keeps_the_targets_it_took():
    first = CountingLoop()
    guest.register_loop_strategy_factory("loop", first)
    h = harness.Harness.from_spec(spec("kept"), "loop", "iteration_cap:1")
    assert (h.id, repr(h)) == ("kept", "Harness(id=kept)")
    guest.clear_factories()
    guest.register_loop_strategy_factory("loop", CountingLoop())
    assert await h.run() == 1
    assert len(first.states) == 1


# ---------------------------------------------------------------------------------------
# Guest loop strategies


@pytest.mark.asyncio
async def test_state_dicts_start_fresh_and_carry_the_history():
    loop = CountingLoop()
    guest.register_loop_strategy_factory("loop", loop)
    h = harness.Harness.from_spec(spec(tokens=1234), "loop", "iteration_cap:3")
    assert await h.run() == 3
    first, _, third = loop.states
    assert first == {"iteration": 1, "remaining_tokens": 1234, "working_memory": None, "history": []}
    assert list(third) == ["iteration", "remaining_tokens", "working_memory", "history"]
    assert third["working_memory"] == 2
    assert [(e["iteration"], e["outcome"]) for e in third["history"]] == [(1, "s"), (2, "s")]
    assert list(third["history"][0]) == ["iteration", "outcome", "timestamp_ms"]
    assert third["history"][0]["timestamp_ms"] <= third["history"][1]["timestamp_ms"]
    # A second run starts over.
    assert await h.run() == 3
    assert loop.states[3]["iteration"] == 1 and loop.states[3]["history"] == []


@pytest.mark.asyncio
async def test_each_step_gets_its_own_history_objects_with_every_label():
    # Labels change from step to step (runs of equal ones too), and each step tampers with
    # what it was given: the next step still sees the history as it was recorded.
    labels = ["a", "a", "b", "a", "c", "c"]

    class Tampering:
        def __init__(self):
            self.seen = []

        def step(self, state):
            history = state["history"]
            self.seen.append([(e["iteration"], e["outcome"]) for e in history])
            for e in history:
                e["outcome"] = "changed"
                e.pop("timestamp_ms")
            history.append({"iteration": -1})
            return {"kind": "continue", "working_memory": state["iteration"], "label": labels[state["iteration"] - 1]}

    loop = Tampering()
    guest.register_loop_strategy_factory("loop", loop)
    h = harness.Harness.from_spec(spec(), "loop", f"iteration_cap:{len(labels)}")
    assert await h.run() == len(labels)
    assert loop.seen == [list(enumerate(labels[:n], 1)) for n in range(len(labels))]


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, result", [
    ({"kind": "Done", "output": 42}, 42),
    ({"kind": "DONE", "output": 42, "label": "fin"}, 42),
    ({"kind": "done"}, None),
    ({"Done": {"output": [1, 2], "label": "fin"}}, [1, 2]),
    ({"Continue": {"working_memory": "wm", "label": "c"}}, "wm"),
    ({"kind": "continue", "working_memory": {"n": 1}}, {"n": 1}),
])
async def test_both_step_outcome_forms(answer, result):
    class Loop:
        def step(self, state):
            return answer

    assert await run_keyed(Loop(), "iteration_cap:1") == result


@pytest.mark.asyncio
@pytest.mark.parametrize("answer, tail", [
    ({"kind": "Finish", "output": 1}, "returned invalid StepOutcome: unknown StepOutcome kind finish"),
    (5, "returned invalid StepOutcome: invalid type: integer `5`, expected string or map"),
    ("done", "returned invalid StepOutcome: unknown variant `done`, expected `Continue` or `Done`"),
    ({}, "returned invalid StepOutcome: invalid length 0, expected map with a single key"),
    ({"Done": {"output": 1}}, "returned invalid StepOutcome: missing field `label`"),
])
async def test_invalid_step_outcomes_fail_the_run(answer, tail):
    class Loop:
        def step(self, state):
            return answer

    with pytest.raises(errors.HarnessError) as info:
        await run_keyed(Loop(), "iteration_cap:3", loop_key="k")
    assert str(info.value) == f"strategy resolution failed: guest loop_strategy k {tail}"


@pytest.mark.asyncio
async def test_step_failures_name_the_key_and_the_step_that_failed():
    class Raises:
        def step(self, state):
            raise ValueError("bad")

    class AsyncRaises:
        async def step(self, state):
            await asyncio.sleep(0)
            raise ValueError("bad")

    class Unconvertible:
        def step(self, state):
            return {"kind": "done", "output": object()}

    cases = [(Raises(), "k.step() raised: ValueError: bad"),
             (AsyncRaises(), "k await: ValueError: bad"),
             (Unconvertible(), "k result: TypeError: ")]
    for target, text in cases:
        with pytest.raises(errors.HarnessError) as info:
            await run_keyed(target, "iteration_cap:3", loop_key="k")
        assert isinstance(info.value, errors.AgentError)
        assert str(info.value).startswith(f"strategy resolution failed: guest loop_strategy {text}")
        if not isinstance(target, Unconvertible):  # the guest's own exception is the cause
            assert isinstance(info.value.__cause__, ValueError) and info.value.__cause__.args == ("bad",)


@pytest.mark.asyncio
async def test_async_steps_are_awaited_and_a_failed_run_leaves_the_harness_usable():
    class Flaky:
        runs = 0

        async def step(self, state):
            await asyncio.sleep(0)
            if state["iteration"] == 1:
                Flaky.runs += 1
                if Flaky.runs == 1:
                    raise RuntimeError("first run fails")
            return {"kind": "continue", "working_memory": state["iteration"] * 10}

    guest.register_loop_strategy_factory("loop", Flaky())
    h = harness.Harness.from_spec(spec(), "loop", "iteration_cap:2")
    with pytest.raises(errors.HarnessError):
        await h.run()
    assert await h.run() == 20
    assert await asyncio.gather(h.run(), h.run()) == [20, 20]


@pytest.mark.asyncio
async def test_a_factory_target_is_called_for_every_step():
    made = []

    def factory():
        made.append(1)
        return CountingLoop()

    assert await run_keyed(factory, "iteration_cap:3") == 3
    assert len(made) == 3


def test_run_needs_a_running_event_loop():
    guest.register_loop_strategy_factory("loop", CountingLoop())
    h = harness.Harness.from_spec(spec(), "loop", "iteration_cap:1")
    with pytest.raises(RuntimeError):
        h.run()


# ---------------------------------------------------------------------------------------
# Guest termination strategies (their reasons are visible in the events, through the probe)


async def keyed_events(loop, termination, termination_key="term"):
    """Runs the key-resolved strategies in a constructible harness that records its events."""
    P.guest.register_loop_strategy_factory("loop", loop)
    if termination is not None:
        P.guest.register_termination_factory(termination_key, termination)
    loop_strategy, term_strategy = probe.keyed_strategies("loop", termination_key)
    recorder = Recorder()
    h = probe.ConstructibleHarness(spec("g", module=P), loop_strategy, term_strategy, recorder.bus)
    result = await h.run()
    return result, [e[2] for e in recorder.events()]


class AsyncTerm:
    async def should_terminate(self, state):
        await asyncio.sleep(0)
        return state["iteration"] >= 2


class AsyncNever:
    async def should_terminate(self, state):
        return False


def answering(value, from_iteration=2):
    class Term:
        def should_terminate(self, state):
            return value if state["iteration"] >= from_iteration else None

    return Term()


@pytest.mark.asyncio
@pytest.mark.parametrize("value, stops", [
    (True, True), (False, False), (None, False),
    ("no", True), ("", False),
    ({"done": True}, True), ({"done": 1}, True), ({"done": "yes"}, True),
    # A "done" that says no does not stop the loop.
    ({"done": False}, False), ({"done": None}, False), ({"done": 0}, False), ({"done": ""}, False),
    ({"done": False, "terminate": True}, True),
    ({"terminate": True}, True), ({"terminate": False}, False), ({"terminate": 1}, False), ({"continue": True}, False),
    (0, False), (1, False), ([1], False),
])
async def test_guest_termination_answers(value, stops):
    result, outcomes = await keyed_events(CountingLoop(finish_at=4), answering(value))
    if stops:
        assert (result, outcomes) == (2, ["s", "s", "terminated:guest"])
    else:
        assert (result, outcomes) == ("end", ["s", "s", "s", "done:fin"])


@pytest.mark.asyncio
async def test_guest_termination_failures_stop_with_guest_error():
    class Raises:
        def should_terminate(self, state):
            if state["iteration"] == 1:
                raise ValueError("bad")
            return False

    class Unconvertible:
        def should_terminate(self, state):
            return object()

    for target in (Raises(), Unconvertible(), 3):
        result, outcomes = await keyed_events(CountingLoop(finish_at=4), target)
        assert outcomes[-1] == "terminated:guest_error"


@pytest.mark.asyncio
async def test_an_async_guest_termination_is_awaited():
    assert await keyed_events(CountingLoop(finish_at=4), AsyncTerm()) == (2, ["s", "s", "terminated:guest"])
    assert await keyed_events(CountingLoop(finish_at=4), AsyncNever()) == ("end", ["s", "s", "s", "done:fin"])


@pytest.mark.asyncio
async def test_guest_termination_sees_the_full_state():
    seen = []

    class Term:
        def should_terminate(self, state):
            seen.append(state)
            return state["iteration"] >= 1

    await keyed_events(CountingLoop(), Term())
    assert seen[0] == {"iteration": 0, "remaining_tokens": 8000, "working_memory": None, "history": []}
    assert [e["outcome"] for e in seen[1]["history"]] == ["s"]


# ---------------------------------------------------------------------------------------
# The constructible Harness: events, callable loops, factory strategies


def constructible(loop, termination, recorder=None, id="c", tokens=None):
    return probe.ConstructibleHarness(spec(id, tokens, module=P), loop, termination, recorder and recorder.bus)


def recording_callable(answer):
    calls = []

    def fn(value, ctx):
        calls.append((value, ctx))
        return answer(value, len(calls))

    return P.callable.lambda_(fn), calls


@pytest.mark.asyncio
async def test_cap_zero_stops_before_the_first_step():
    c, calls = recording_callable(lambda v, n: v)
    rec = Recorder()
    h = constructible(P.harness.loop_strategy_from_callable(c), P.harness.iteration_cap(0), rec, tokens=77)
    assert await h.run() is None
    assert calls == []
    assert rec.events() == [("c", 0, "terminated:iteration_cap", 77)]


@pytest.mark.asyncio
async def test_a_callable_loop_under_a_cap_of_three():
    c, calls = recording_callable(lambda v, n: {"n": n})
    rec = Recorder()
    h = constructible(P.harness.loop_strategy_from_callable(c), P.harness.iteration_cap(3), rec)
    assert await h.run() == {"n": 3}
    assert [v for v, _ in calls] == [None, {"n": 1}, {"n": 2}]
    assert rec.events() == [("c", 1, "callable_step", 8000), ("c", 2, "callable_step", 8000),
                            ("c", 3, "callable_step", 8000), ("c", 3, "terminated:iteration_cap", 8000)]
    # The callable is told the iteration its step runs in, and a fresh context.
    assert [ctx["iterations_remaining"] for _, ctx in calls] == [1, 2, 3]
    ctx = calls[0][1]
    assert (ctx["tokens_remaining"], ctx["time_ms_remaining"], ctx["money_micro_usd_remaining"]) == (
        8000, 3_600_000, 1_000_000_000)
    assert "agent_id" not in ctx and ctx["trace"] == []


@pytest.mark.asyncio
async def test_a_done_envelope_finishes_a_callable_loop():
    c, _ = recording_callable(lambda v, n: {"done": 7})
    rec = Recorder()
    h = constructible(P.harness.loop_strategy_from_callable(c), P.harness.iteration_cap(5), rec)
    assert await h.run() == 7
    assert [e[2] for e in rec.events()] == ["done:callable_done"]


@pytest.mark.asyncio
async def test_constructible_runs_raise_agent_error():
    def fails(value, ctx):
        raise ValueError("nope")

    h = constructible(P.harness.loop_strategy_from_callable(P.callable.lambda_(fails)), P.harness.iteration_cap(2))
    with pytest.raises(P.errors.AgentError) as info:
        await h.run()
    assert type(info.value) is P.errors.AgentError
    assert str(info.value) == "internal: py callable: ValueError: nope"


def test_constructible_argument_checks():
    loop = P.harness.loop_strategy_from_callable(P.callable.Callable.identity())
    with pytest.raises(TypeError, match="^argument 'termination': "):
        probe.ConstructibleHarness(spec(module=P), loop, P.harness.IterationCapTermination(3))
    with pytest.raises(TypeError, match="^argument 'loop_strategy': "):
        probe.ConstructibleHarness(spec(module=P), P.harness.iteration_cap(1), P.harness.iteration_cap(1))
    with pytest.raises(TypeError, match="^argument 'bus': 'str' object cannot be converted to 'EventBus'"):
        probe.ConstructibleHarness(spec(module=P), loop, P.harness.iteration_cap(1), "bus")
    h = probe.ConstructibleHarness(spec("x", module=P), loop, P.harness.iteration_cap(1))
    assert repr(h) == "Harness(id=x)"


@pytest.mark.asyncio
async def test_the_harness_as_a_callable_in_a_pipeline():
    c, calls = recording_callable(lambda v, n: (v or 0) + 1)
    rec = Recorder()
    h = constructible(P.harness.loop_strategy_from_callable(c), P.harness.iteration_cap(2), rec)
    as_callable = h.as_callable()
    assert as_callable.label == "harness"
    pipe = P.callable.Pipeline.from_(as_callable)
    pipe.then(P.callable.lambda_(lambda v, ctx: v * 10))
    built = pipe.build()
    assert built.label == "harness | py_callable"
    assert await built.call("ignored") == 20
    assert await as_callable.call({"any": "input"}) == 2
    assert len(rec.events()) == 6


# The lenient step reading of loop strategies built from a factory.
@pytest.mark.asyncio
@pytest.mark.parametrize("answer, result, outcome", [
    ({"done": 5}, 5, "done:step"),
    ({"done": "x", "label": "fin"}, "x", "done:fin"),
    ({"done": None}, None, "done:step"),
    ({"working_memory": 3, "label": "x"}, 3, "x"),
    ({"n": 1, "label": "x"}, {"label": "x", "n": 1}, "step"),
    (7, 7, "step"),
])
async def test_factory_loop_steps(answer, result, outcome):
    seen = []

    class Loop:
        def step(self, state):
            seen.append(state)
            return answer

    P.guest.register_strategy_factory("loop", "k", Loop())
    rec = Recorder()
    h = constructible(P.harness.loop_strategy_from_factory("k"), P.harness.iteration_cap(1), rec)
    assert await h.run() == result
    assert rec.events()[0][2] == outcome
    assert seen[0] == {"iteration": 1, "remaining_tokens": 8000, "working_memory": None}


@pytest.mark.asyncio
async def test_factory_loop_failures():
    class Raises:
        def step(self, state):
            raise ValueError("bad")

    class AsyncRaises:
        async def step(self, state):
            raise ValueError("bad")

    class Unconvertible:
        def step(self, state):
            return {1j: 2}

    for target, text in [(Raises(), "internal: py loop step: ValueError: bad"),
                         (AsyncRaises(), "internal: await: ValueError: bad"),
                         (Unconvertible(), "internal: py loop step result: TypeError: ")]:
        P.guest.register_strategy_factory("loop", "k", target)
        h = constructible(P.harness.loop_strategy_from_factory("k"), P.harness.iteration_cap(3))
        with pytest.raises(P.errors.AgentError) as info:
            await h.run()
        assert str(info.value).startswith(text)


async def factory_termination_run(target):
    P.guest.register_strategy_factory("termination", "t", target)
    c, _ = recording_callable(lambda v, n: {"done": "end"} if n == 4 else n)
    rec = Recorder()
    h = constructible(P.harness.loop_strategy_from_callable(c), P.harness.termination_from_factory("t"), rec)
    result = await h.run()
    return result, [e[2] for e in rec.events()]


@pytest.mark.asyncio
@pytest.mark.parametrize("value, reason", [
    (True, "done"), ("stop-now", "stop-now"), (1, "done"), ([0], "done"),
    ("", None), (0, None), (None, None), (False, None), ([], None),
    ("termination-done", "cap"), ("termination-continue", None),
])
async def test_factory_termination_answers(value, reason):
    if value == "termination-done":
        value = P.strategy.Termination.done("cap")
    elif value == "termination-continue":
        value = P.strategy.Termination.continue_()
    result, outcomes = await factory_termination_run(answering(value))
    if reason is None:
        assert (result, outcomes) == ("end", ["callable_step"] * 3 + ["done:callable_done"])
    else:
        assert (result, outcomes) == (2, ["callable_step", "callable_step", f"terminated:{reason}"])


@pytest.mark.asyncio
async def test_factory_termination_is_awaited_and_its_failures_end_the_run():
    assert await factory_termination_run(AsyncTerm()) == (2, ["callable_step", "callable_step", "terminated:done"])
    assert (await factory_termination_run(AsyncNever()))[0] == "end"

    class Raises:
        def should_terminate(self, state):
            if state["iteration"] == 1:
                raise ValueError("bad")
            return False

    class BadTruth:
        def __bool__(self):
            raise RuntimeError("no truth")

    class AsyncRaises:
        async def should_terminate(self, state):
            raise ValueError("late")

    for target, text in [(Raises(), "internal: py should_terminate: ValueError: bad"),
                         (answering(BadTruth(), 0), "internal: py should_terminate: RuntimeError: no truth"),
                         (AsyncRaises(), "internal: await: ValueError: late")]:
        with pytest.raises(P.errors.AgentError) as info:
            await factory_termination_run(target)
        assert str(info.value) == text


@pytest.mark.asyncio
async def test_factory_termination_sees_only_the_counters():
    seen = []

    class Term:
        def should_terminate(self, state):
            seen.append(state)
            return True

    await factory_termination_run(Term())
    assert seen == [{"iteration": 0, "remaining_tokens": 8000}]
