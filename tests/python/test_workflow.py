"""The `workflow` submodule: step kinds, the reader of dict definitions, the registries and runs."""
import asyncio
import threading

import pytest

from kelvo_agents._native import errors
from kelvo_agents._native import workflow as kw

StepKind = kw.StepKind
WorkflowRunner = kw.WorkflowRunner
WorkflowError = errors.WorkflowError


@pytest.fixture(autouse=True)
def clean_registries():
    kw.clear_workflow_registries()
    yield
    kw.clear_workflow_registries()


class Recorder:
    """A workflow callable target that records its inputs and answers f(input)."""

    def __init__(self, f=lambda x: x):
        self.inputs = []
        self.contexts = []
        self.f = f

    def call(self, x, ctx):
        self.inputs.append(x)
        self.contexts.append(ctx)
        return self.f(x)


def tag(name):
    return Recorder(lambda x: {**x, "seen": x.get("seen", []) + [name]})


def invoke(key):
    return {"kind": "invoke", "callable_key": key}


def chain_spec(*keys, id="wf"):
    return {
        "id": id,
        "entry": keys[0],
        "steps": {k: invoke(k) for k in keys},
        "edges": [[a, b] for a, b in zip(keys, keys[1:])],
    }


# ---------------------------------------------------------------------------------------
# Submodule surface


def test_submodule_members_in_registration_order():
    assert kw.__all__ == [
        "StepKind",
        "WorkflowRunner",
        "register_workflow_callable",
        "register_workflow_predicate",
        "clear_workflow_registries",
    ]
    for cls in (StepKind, WorkflowRunner):
        assert cls.__module__ == "kelvo_agents._native.workflow"
    assert StepKind.__text_signature__ == "(name)"
    assert StepKind.__doc__ == ""
    assert WorkflowRunner.__doc__ is None
    assert WorkflowRunner.from_dict.__text_signature__ == "(spec)"
    assert WorkflowRunner.from_dict.__doc__.startswith("Build a workflow from a Python dict-shaped DAG description.")
    assert WorkflowRunner.from_dict.__doc__.endswith("`parallel` / `loop` / `map` / `human` step kinds raise\n`ValueError` for now.")
    assert WorkflowRunner.run.__text_signature__ == "($self, input)"
    assert WorkflowRunner.run.__doc__ == (
        "Run the workflow with a JSON-serializable input. Returns a\n"
        "Python awaitable that resolves to the final step output (also\n"
        "JSON-serializable)."
    )
    with pytest.raises(TypeError, match="^No constructor defined for WorkflowRunner$"):
        WorkflowRunner()


def test_runner_has_the_default_representation():
    kw.register_workflow_callable("a", Recorder())
    r = WorkflowRunner.from_dict(chain_spec("a"))
    assert repr(r).startswith("<kelvo_agents._native.workflow.WorkflowRunner object at 0x")


@pytest.mark.parametrize(
    "make, name",
    [
        (StepKind.invoke, "invoke"),
        (StepKind.branch, "branch"),
        (StepKind.parallel, "parallel"),
        (StepKind.loop_, "loop"),
        (StepKind.map, "map"),
        (StepKind.human, "human"),
    ],
)
def test_step_kinds_by_name_and_constructor(make, name):
    k = make()
    assert k.name == name
    assert k == StepKind(name)
    assert hash(k) == hash(StepKind(name))
    assert repr(k) == f'StepKind("{name}")'


def test_step_kind_comparisons_and_errors():
    assert StepKind.invoke() != StepKind.branch()
    assert StepKind.invoke() != "invoke"
    assert {StepKind.map(), StepKind("map")} == {StepKind.map()}
    with pytest.raises(TypeError):
        StepKind.invoke() < StepKind.branch()
    with pytest.raises(ValueError, match=r'^unknown step kind: "loop_"$'):
        StepKind("loop_")
    with pytest.raises(ValueError, match=r'^unknown step kind: "Invoke"$'):
        StepKind("Invoke")
    with pytest.raises(TypeError, match="^argument 'name': "):
        StepKind(3)
    with pytest.raises(AttributeError):
        StepKind.invoke().name = "x"
    with pytest.raises(TypeError):

        class Sub(StepKind):
            pass


# ---------------------------------------------------------------------------------------
# from_dict


def registered():
    kw.register_workflow_callable("c", Recorder())
    kw.register_workflow_predicate("p", lambda v: True)


@pytest.mark.parametrize(
    "spec, exc, message",
    [
        ([], TypeError, "argument 'spec': "),
        ({"entry": "a", "steps": {}}, KeyError, "workflow spec: missing 'id'"),
        ({"id": "w", "steps": {}}, KeyError, "workflow spec: missing 'entry'"),
        ({"id": "w", "entry": "a"}, KeyError, "workflow spec: missing 'steps'"),
        ({"id": 1, "entry": "a", "steps": {}}, TypeError, "'int' object cannot be converted to 'PyString'"),
        ({"id": "w", "entry": None, "steps": {}}, TypeError, "'NoneType' object cannot be converted"),
        ({"id": "w", "entry": "a", "steps": []}, ValueError, "workflow spec: 'steps' must be a dict"),
        ({"id": "w", "entry": "a", "steps": {"a": 1}}, ValueError, 'workflow spec: step "a" must map to a dict'),
        ({"id": "w", "entry": "a", "steps": {"a": {}}}, KeyError, "workflow spec: step \"a\" missing 'kind'"),
        ({"id": "w", "entry": "a", "steps": {"a": {"kind": "invoke"}}}, KeyError,
         "workflow spec: invoke step \"a\" missing 'callable_key'"),
        ({"id": "w", "entry": "a", "steps": {"a": invoke("nope")}}, KeyError,
         'no workflow callable registered with key "nope"'),
        ({"id": "w", "entry": "a", "steps": {"b": {"kind": "branch", "if_true": "x", "if_false": "y"}}}, KeyError,
         "missing 'predicate_key'"),
        ({"id": "w", "entry": "a", "steps": {"b": {"kind": "branch", "predicate_key": "zz", "if_false": "y"}}},
         KeyError, "missing 'if_true'"),
        ({"id": "w", "entry": "a", "steps": {"b": {"kind": "branch", "predicate_key": "zz", "if_true": "x"}}},
         KeyError, "missing 'if_false'"),
        ({"id": "w", "entry": "a", "steps": {"b": {"kind": "branch", "predicate_key": "zz", "if_true": "x",
                                                    "if_false": "y"}}},
         KeyError, 'no workflow predicate registered with key "zz"'),
        ({"id": "w", "entry": "a", "steps": {"a": {"kind": "parallel"}}}, ValueError,
         'step kind "parallel" not yet supported in Python wrapper (Phase C v0)'),
        ({"id": "w", "entry": "a", "steps": {"a": {"kind": "loop"}}}, ValueError, 'step kind "loop" not yet supported'),
        ({"id": "w", "entry": "a", "steps": {"a": {"kind": "Invoke"}}}, ValueError, 'unknown step kind "Invoke"'),
        ({"id": "w", "entry": "a", "steps": {"a": {"kind": "say\n"}}}, ValueError, 'unknown step kind "say\\n"'),
        ({"id": "w", "entry": "a", "steps": {}, "edges": None}, ValueError,
         "workflow spec: 'edges' must be a list of [from, to] pairs"),
        ({"id": "w", "entry": "a", "steps": {}, "edges": (("a", "b"),)}, ValueError,
         "workflow spec: 'edges' must be a list of [from, to] pairs"),
        ({"id": "w", "entry": "a", "steps": {}, "edges": [("a", "b")]}, ValueError,
         "workflow spec: each edge must be a [from, to] pair"),
        ({"id": "w", "entry": "a", "steps": {}, "edges": [["a"]]}, ValueError,
         "workflow spec: each edge must be a 2-element [from, to] pair"),
        ({"id": "w", "entry": "a", "steps": {}, "edges": [["a", 2]]}, TypeError, "'int' object cannot be converted"),
    ],
)
def test_from_dict_errors(spec, exc, message):
    registered()
    with pytest.raises(exc) as e:
        WorkflowRunner.from_dict(spec)
    assert type(e.value) is exc
    assert message in e.value.args[0]


def test_from_dict_checks_in_the_stated_order():
    registered()
    # A missing 'kind' is reported before an unknown kind of a later step, and a branch's
    # missing keys before its unregistered predicate; steps go in dict order.
    with pytest.raises(KeyError) as e:
        WorkflowRunner.from_dict({"id": "w", "entry": "x", "steps": {"first": {}, "second": {"kind": "nope"}}})
    assert e.value.args[0] == 'workflow spec: step "first" missing \'kind\''
    with pytest.raises(ValueError, match="unknown step kind"):
        WorkflowRunner.from_dict({"id": "w", "entry": "x", "steps": {"first": {"kind": "nope"}, "second": {}}})
    # Edges are read only after every step.
    with pytest.raises(KeyError, match="no workflow callable"):
        WorkflowRunner.from_dict({"id": "w", "entry": "x", "steps": {"a": invoke("missing")}, "edges": 5})


def test_from_dict_accepts_dict_and_list_subclasses_and_loose_specs():
    class D(dict):
        pass

    class L(list):
        pass

    registered()
    for spec in (
        D(id="w", entry="ghost", steps=D(a=invoke("c"))),
        {"id": "w", "entry": "a", "steps": {"a": invoke("c")}, "edges": L([L(["a", "ghost"])])},
        {"id": "w", "entry": "a", "steps": {"a": invoke("c")}, "edges": []},
        {"id": "", "entry": "", "steps": {"": invoke("c")}, "extra": 1},
    ):
        assert type(WorkflowRunner.from_dict(spec)) is WorkflowRunner


async def test_later_registrations_and_clearing_do_not_reach_a_built_runner():
    first = Recorder(lambda x: "first")
    kw.register_workflow_callable("k", first)
    runner = WorkflowRunner.from_dict(chain_spec("k"))
    kw.register_workflow_callable("k", Recorder(lambda x: "second"))
    assert kw.clear_workflow_registries() == 1
    assert await runner.run(1) == "first"
    with pytest.raises(KeyError) as e:
        WorkflowRunner.from_dict(chain_spec("k"))
    assert e.value.args[0] == 'no workflow callable registered with key "k"'


def test_clear_counts_both_registries():
    assert kw.clear_workflow_registries() == 0
    kw.register_workflow_callable("a", Recorder())
    kw.register_workflow_callable("b", Recorder())
    kw.register_workflow_callable("b", Recorder())  # replaced, counted once
    kw.register_workflow_predicate("a", lambda v: True)
    assert kw.clear_workflow_registries() == 3
    assert kw.clear_workflow_registries() == 0
    with pytest.raises(TypeError, match="^argument 'key': "):
        kw.register_workflow_callable(1, Recorder())


# ---------------------------------------------------------------------------------------
# Runs


async def test_chain_threads_the_value_and_targets_get_an_empty_context():
    a, b = tag("a"), tag("b")
    kw.register_workflow_callable("a", a)
    kw.register_workflow_callable("b", b)
    runner = WorkflowRunner.from_dict(chain_spec("a", "b"))
    assert await runner.run({"x": 1}) == {"x": 1, "seen": ["a", "b"]}
    assert b.inputs == [{"x": 1, "seen": ["a"]}]
    assert a.contexts == [{}] and b.contexts == [{}]


async def test_invoke_and_branch_spec_runs_only_the_chosen_side():
    start, big, small, done = tag("start"), tag("big"), tag("small"), tag("done")
    for key, target in (("start", start), ("big", big), ("small", small), ("done", done)):
        kw.register_workflow_callable(key, target)
    seen = []

    class IsBig:
        def evaluate(self, value):
            seen.append(value)
            return value["n"] > 10

    kw.register_workflow_predicate("is_big", IsBig())
    spec = {
        "id": "route",
        "entry": "start",
        "steps": {
            "start": invoke("start"),
            "check": {"kind": "branch", "predicate_key": "is_big", "if_true": "big", "if_false": "small"},
            "big": invoke("big"),
            "small": invoke("small"),
            "zdone": invoke("done"),
        },
        "edges": [["start", "check"], ["check", "big"], ["check", "small"], ["big", "zdone"], ["small", "zdone"]],
    }
    runner = WorkflowRunner.from_dict(spec)
    assert await runner.run({"n": 20}) == {"branch": "big", "seen": ["big", "done"]}
    assert seen == [{"n": 20, "seen": ["start"]}]
    assert small.inputs == []
    assert await runner.run({"n": 1}) == {"branch": "small", "seen": ["small", "done"]}
    assert len(big.inputs) == 1 and len(small.inputs) == 1


async def test_same_input_replays_and_another_input_runs():
    counter = Recorder(lambda x: x * 2)
    kw.register_workflow_callable("double", counter)
    runner = WorkflowRunner.from_dict(chain_spec("double"))
    assert await runner.run(2) == 4
    assert await runner.run(2) == 4
    assert await runner.run(3) == 6
    assert counter.inputs == [2, 3]


async def test_failed_run_resumes_from_the_recorded_output():
    class Flaky:
        calls = []

        def call(self, x, ctx):
            self.calls.append(x)
            if len(self.calls) == 1:
                raise ValueError("flaky")
            return {**x, "b": True}

    a, c, flaky = tag("a"), tag("c"), Flaky()
    kw.register_workflow_callable("a", a)
    kw.register_workflow_callable("b", flaky)
    kw.register_workflow_callable("c", c)
    runner = WorkflowRunner.from_dict(chain_spec("a", "b", "c"))
    with pytest.raises(WorkflowError, match="^workflow error: guest callable: ValueError: flaky$"):
        await runner.run({})
    assert await runner.run({}) == {"seen": ["a", "c"], "b": True}
    assert len(a.inputs) == 1
    assert flaky.calls == [{"seen": ["a"]}, {"seen": ["a"]}]


async def test_concurrent_runs_of_different_inputs_overlap():
    release = asyncio.Event()

    class Waits:
        async def call(self, x, ctx):
            if x == "slow":
                await asyncio.wait_for(release.wait(), 30)
            return x

    kw.register_workflow_callable("w", Waits())
    runner = WorkflowRunner.from_dict(chain_spec("w"))
    slow = asyncio.ensure_future(runner.run("slow"))
    assert await asyncio.wait_for(runner.run("fast"), 30) == "fast"
    assert not slow.done()
    release.set()
    assert await asyncio.wait_for(slow, 30) == "slow"


async def test_cancelled_run_is_resumed_by_the_next_run_of_its_input():
    entered = asyncio.Event()
    first_call = [True]

    class Hangs:
        async def call(self, x, ctx):
            if first_call[0]:
                first_call[0] = False
                entered.set()
                await asyncio.Event().wait()  # until cancelled
            return x + ["b"]

    a = Recorder(lambda x: x + ["a"])
    kw.register_workflow_callable("a", a)
    kw.register_workflow_callable("b", Hangs())
    runner = WorkflowRunner.from_dict(chain_spec("a", "b"))
    pending = asyncio.ensure_future(runner.run([]))
    await asyncio.wait_for(entered.wait(), 30)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    # The cancelled run no longer holds its input's turn, and what it recorded stays.
    assert await asyncio.wait_for(runner.run([]), 30) == ["a", "b"]
    assert a.inputs == [[]]


@pytest.mark.parametrize("depth", [1, 2, 3])
async def test_a_step_may_await_runs_of_its_own_runner_with_the_same_input(depth):
    # Every run nested here has the input of the run around it, hence its run id: it replays
    # the started but unfinished step and runs it again, one level deeper.
    calls = []

    class Nests:
        async def call(self, x, ctx):
            level = len(calls)
            calls.append(x)
            if level < depth:
                return await runner.run(x)
            return {"level": level}

    kw.register_workflow_callable("n", Nests())
    runner = WorkflowRunner.from_dict(chain_spec("n"))
    assert await asyncio.wait_for(runner.run({"a": 1}), 30) == {"level": depth}
    assert calls == [{"a": 1}] * (depth + 1)
    # Every level finished: the next run with that input replays the result.
    assert await asyncio.wait_for(runner.run({"a": 1}), 30) == {"level": depth}
    assert len(calls) == depth + 1


async def test_runs_nested_in_one_step_with_its_input_take_turns():
    calls = []
    inner_entered, release = asyncio.Event(), asyncio.Event()

    class Fans:
        async def call(self, x, ctx):
            calls.append(x)
            if len(calls) > 1:
                inner_entered.set()
                await asyncio.wait_for(release.wait(), 30)
                return "inner"
            # The first nested run runs this step again; the second waits for it, then
            # replays what it recorded instead of running the step a third time.
            first, second = asyncio.ensure_future(runner.run(x)), asyncio.ensure_future(runner.run(x))
            await asyncio.wait_for(inner_entered.wait(), 30)
            await asyncio.sleep(0.2)
            release.set()
            return await asyncio.gather(first, second)

    kw.register_workflow_callable("f", Fans())
    runner = WorkflowRunner.from_dict(chain_spec("f"))
    assert await asyncio.wait_for(runner.run(5), 30) == ["inner", "inner"]
    assert calls == [5, 5]


async def test_a_run_outside_the_steps_still_waits_for_the_run_of_its_input():
    entered, release = asyncio.Event(), asyncio.Event()
    calls = []

    class Waits:
        async def call(self, x, ctx):
            calls.append(x)
            entered.set()
            await asyncio.wait_for(release.wait(), 30)
            return x + 1

    kw.register_workflow_callable("w", Waits())
    runner = WorkflowRunner.from_dict(chain_spec("w"))
    first = asyncio.ensure_future(runner.run(1))
    await asyncio.wait_for(entered.wait(), 30)
    second = asyncio.ensure_future(runner.run(1))
    await asyncio.sleep(0.2)
    assert not second.done()
    release.set()
    assert await asyncio.wait_for(asyncio.gather(first, second), 30) == [2, 2]
    assert calls == [1]


async def test_cycle_and_step_failures_raise_workflow_error():
    kw.register_workflow_callable("a", Recorder())
    spec = chain_spec("a")
    spec["edges"] = [["a", "a"]]
    with pytest.raises(WorkflowError) as e:
        await WorkflowRunner.from_dict(spec).run(1)
    assert str(e.value) == "workflow error: dag has a cycle"
    assert isinstance(e.value, errors.AgentError)
    spec["edges"] = [["ghost", "a"]]
    with pytest.raises(WorkflowError, match="^workflow error: dag has a cycle$"):
        await WorkflowRunner.from_dict(spec).run(1)


async def test_empty_workflow_returns_none():
    assert await WorkflowRunner.from_dict({"id": "w", "entry": "a", "steps": {}}).run({"x": 1}) is None


async def test_run_input_is_converted_at_call_time():
    kw.register_workflow_callable("a", Recorder())
    runner = WorkflowRunner.from_dict(chain_spec("a"))
    with pytest.raises(TypeError):
        runner.run(object())
    with pytest.raises(TypeError):
        runner.run()


def test_run_needs_a_running_loop():
    kw.register_workflow_callable("a", Recorder())
    runner = WorkflowRunner.from_dict(chain_spec("a"))
    with pytest.raises(RuntimeError):
        runner.run(1)


# ---------------------------------------------------------------------------------------
# What a callable target may be


class WithCall:
    def call(self, x, ctx):
        return {"got": x, "ctx": ctx}


def make_instance():
    return WithCall()


class Fresh:
    made = 0

    def __init__(self):
        Fresh.made += 1
        self.n = Fresh.made

    def call(self, x, ctx):
        return self.n


async def run_target(target, value=1):
    kw.register_workflow_callable("t", target)
    return await WorkflowRunner.from_dict(chain_spec("t")).run(value)


async def test_instance_and_factory_targets():
    assert await run_target(WithCall()) == {"got": 1, "ctx": {}}
    assert await run_target(make_instance) == {"got": 1, "ctx": {}}
    # A factory is called anew on every call: each (distinct-input) run gets a new instance.
    Fresh.made = 0
    kw.register_workflow_callable("t", lambda: Fresh())
    runner = WorkflowRunner.from_dict(chain_spec("t"))
    assert [await runner.run(1), await runner.run(2)] == [1, 2]


class Async:
    async def call(self, x, ctx):
        await asyncio.sleep(0)
        return [x, x]


class RaisesInCoroutine:
    async def call(self, x, ctx):
        raise KeyError("inside")


class NotJson:
    def call(self, x, ctx):
        return object()


class Awaitable:
    def __await__(self):
        yield


class ReturnsAwaitable:
    """An awaitable that is no coroutine is a plain result, and has no JSON form."""

    def call(self, x, ctx):
        return Awaitable()


def plain_function(x, ctx):
    return x


@pytest.mark.parametrize(
    "target, prefix",
    [
        (WithCall, "workflow error: guest callable: TypeError: "),  # the class itself: `call` unbound
        (plain_function, "workflow error: guest callable: TypeError: "),  # called with no arguments
        (42, "workflow error: guest callable: AttributeError: "),
        (RaisesInCoroutine(), "workflow error: guest callable await: KeyError: 'inside'"),
        (NotJson(), "workflow error: guest callable result: TypeError: "),
        (ReturnsAwaitable(), "workflow error: guest callable result: TypeError: "),
    ],
)
async def test_target_failures_name_their_stage(target, prefix):
    with pytest.raises(WorkflowError) as e:
        await run_target(target)
    assert str(e.value).startswith(prefix), str(e.value)


async def test_a_target_failure_keeps_the_python_exception_as_its_cause():
    with pytest.raises(WorkflowError) as e:
        await run_target(RaisesInCoroutine())
    assert isinstance(e.value.__cause__, KeyError) and e.value.__cause__.args == ("inside",)
    assert e.value.__cause__.__traceback__ is not None


async def test_coroutine_targets_are_awaited():
    assert await run_target(Async(), 3) == [3, 3]


# ---------------------------------------------------------------------------------------
# What a predicate target may be


class Evaluates:
    def __init__(self, answer):
        self.answer = answer

    def evaluate(self, value):
        return self.answer


def raising(value):
    raise RuntimeError("no")


async def async_true(value):
    return True


@pytest.mark.parametrize(
    "predicate, chosen",
    [
        (Evaluates(True), "yes"),
        (Evaluates(False), "no"),
        (lambda v: v == {"x": 1}, "yes"),
        (Evaluates(1), "no"),  # not a bool
        (Evaluates("yes"), "no"),
        (raising, "no"),
        (async_true, "no"),  # a coroutine is not awaited
        (7, "no"),  # neither evaluates nor callable
    ],
)
async def test_predicate_answers(predicate, chosen):
    kw.register_workflow_predicate("p", predicate)
    kw.register_workflow_callable("yes", tag("yes"))
    kw.register_workflow_callable("no", tag("no"))
    spec = {
        "id": "p",
        "entry": "b",
        "steps": {
            "b": {"kind": "branch", "predicate_key": "p", "if_true": "yes", "if_false": "no"},
            "yes": invoke("yes"),
            "no": invoke("no"),
        },
        "edges": [["b", "yes"], ["b", "no"]],
    }
    assert await WorkflowRunner.from_dict(spec).run({"x": 1}) == {"branch": chosen, "seen": [chosen]}


async def test_numpy_booleans_count():
    np = pytest.importorskip("numpy")
    await test_predicate_answers(Evaluates(np.bool_(True)), "yes")


def test_registration_from_many_threads_keeps_every_key():
    def register(t):
        for i in range(50):
            kw.register_workflow_callable(f"{t}-{i}", Recorder())

    threads = [threading.Thread(target=register, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert kw.clear_workflow_registries() == 200


# Strict asyncio mode: mark every coroutine test.
for _name, _fn in list(globals().items()):
    if _name.startswith("test_") and asyncio.iscoroutinefunction(_fn):
        globals()[_name] = pytest.mark.asyncio(_fn)
