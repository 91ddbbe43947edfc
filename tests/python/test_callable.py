"""The `callable` submodule: the Callable class, Python-backed callables, Pipeline and the
combinators."""
import asyncio
import threading

import pytest

from kelvo_agents._native import callable as kc
from kelvo_agents._native import errors, guest
from thread_support import thread_names

Callable = kc.Callable
AgentError = errors.AgentError


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def const(value, label=None):
    return kc.lambda_(lambda x, ctx: value, label)


def failing(message, label=None):
    def fail(x, ctx):
        raise ValueError(message)

    return kc.lambda_(fail, label)


class Counter:
    """A target that counts its calls and answers from a script of outcomes."""

    def __init__(self, *outcomes):
        self.calls = 0
        self.outcomes = list(outcomes)

    def __call__(self, x, ctx):
        self.calls += 1
        outcome = self.outcomes[min(self.calls, len(self.outcomes)) - 1] if self.outcomes else x
        if isinstance(outcome, Exception):
            raise outcome
        return outcome


async def raises_agent_error(c, *args):
    with pytest.raises(AgentError) as e:
        await c.call(*args)
    assert type(e.value) is AgentError
    return str(e.value)


# ---------------------------------------------------------------------------------------
# Submodule and class surface


def test_submodule_registration_order_and_second_names():
    assert kc.__name__ == "callable"
    assert kc.__all__ == [
        "Callable", "Pipeline", "with_retry_", "with_timeout_", "with_fallbacks_", "with_config_", "fan_out_",
        "branch_", "lambda_", "passthrough", "with_retry", "with_timeout", "with_fallbacks", "with_config",
        "fan_out", "branch"]
    for name in ["with_retry", "with_timeout", "with_fallbacks", "with_config", "fan_out", "branch"]:
        assert getattr(kc, name) is getattr(kc, name + "_")
    assert kc.with_retry.__name__ == "with_retry_"
    assert not hasattr(kc, "lambda")
    assert not hasattr(kc, "passthrough_")


@pytest.mark.parametrize("cls", [kc.Callable, kc.Pipeline])
def test_classes_have_no_constructor(cls):
    assert cls.__module__ == "kelvo_agents._native.callable"
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
        cls()


@pytest.mark.parametrize(
    "obj, signature",
    [
        (Callable.call, "($self, input=None, ctx=None)"),
        (Callable.call_sync, "($self, input=None, ctx=None)"),
        (Callable.identity, "()"),
        (Callable.from_callable, "(target, label=None)"),
        (Callable.from_factory, "(key)"),
        (kc.Pipeline.from_, "(c)"),
        (kc.Pipeline.then, "($self, c)"),
        (kc.Pipeline.assign, "($self, key, c)"),
        (kc.Pipeline.fan_out_with, "($self, branches)"),
        (kc.Pipeline.passthrough, "($self)"),
        (kc.Pipeline.build, "($self)"),
        (kc.with_retry_, "(inner, max_attempts=3, initial_backoff_ms=50, backoff_multiplier=2.0, max_backoff_ms=5000)"),
        (kc.with_timeout_, "(inner, milliseconds)"),
        (kc.with_fallbacks_, "(primary, alternates)"),
        (kc.with_config_, "(inner, run_name=None, tags=None, metadata=None)"),
        (kc.fan_out_, "(branches)"),
        (kc.branch_, "(predicate, if_true, if_false)"),
        (kc.lambda_, "(target, label=None)"),
        (kc.passthrough, "()"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


@pytest.mark.parametrize(
    "obj, doc",
    [
        (Callable.call, "`await callable.call(input, ctx)` — invoke the underlying\ncallable. `input` is any "
                        "JSON-serialisable Python value; `ctx`\nis an optional dict (`agent_id`, `tokens`, `time_ms`,"
                        "\n`money_usd`, `iterations`, `trace`)."),
        (Callable.call_sync, "Convenience: synchronously block on `call`, mostly for\nscripting / REPL use."),
        (Callable.identity, "Identity passthrough: useful as a starting Pipeline node."),
        (Callable.from_callable, "Wrap a Python target as a `Callable`. Meant for a regular function, an\n`async def` "
                                 "function, an instance with an `invoke(input, ctx)` or\n`__call__(input, ctx)` "
                                 "method, or a class whose zero-argument constructor\nproduces such an instance. The "
                                 "label defaults to \"py_callable\"."),
        (kc.Pipeline.from_, "`Pipeline.from(c)` — seed a pipeline with the first stage."),
        (kc.Pipeline.then, "`pipeline.then(c)` — chain another stage."),
        (kc.Pipeline.assign, "`pipeline.assign(key, c)` — augment the current value-as-object\nwith the result of "
                             "`c` under `key`."),
        (kc.Pipeline.passthrough, "`pipeline.passthrough()` — chain an identity stage."),
        (kc.Pipeline.build, "`pipeline.build() -> Callable` — freeze the pipeline."),
        (kc.branch_, "Branch on a Python predicate. The predicate is called with the\nJSON-decoded input and must "
                     "return a truthy/falsy value."),
        (kc.passthrough, "`passthrough()` — convenience for an identity callable."),
    ],
)
def test_docstrings(obj, doc):
    assert obj.__doc__ == doc


def test_callable_compares_by_identity_and_hashes():
    a = Callable.identity()
    assert a == a and a != Callable.identity()
    assert {a: 1}[a] == 1


# ---------------------------------------------------------------------------------------
# Identity, labels and repr


@pytest.mark.asyncio
@pytest.mark.parametrize("value", [{"a": [1]}, [1, "x", None], "text", 3, 2.5, True, None])
async def test_identity_returns_its_input(value):
    assert await Callable.identity().call(value) == value
    assert await asyncio.to_thread(Callable.identity().call_sync, value) == value


@pytest.mark.asyncio
async def test_identity_without_input_returns_none():
    assert await Callable.identity().call() is None
    assert await asyncio.to_thread(Callable.identity().call_sync) is None


@pytest.mark.parametrize(
    "c, label, text",
    [
        (Callable.identity(), "identity", 'Callable(label="identity")'),
        (kc.passthrough(), "identity", 'Callable(label="identity")'),
        (Callable.from_callable(print), "py_callable", 'Callable(label="py_callable")'),
        (kc.lambda_(print, "mine"), "mine", 'Callable(label="mine")'),
        (kc.lambda_(print, 'q"\\\n\t\x01'), 'q"\\\n\t\x01', 'Callable(label="q\\"\\\\\\n\\t\\u{1}")'),
    ],
)
def test_labels_and_repr(c, label, text):
    assert c.label == label
    assert repr(c) == text


@pytest.mark.parametrize("make", [Callable.from_callable, kc.lambda_])
def test_label_must_be_a_str(make):
    with pytest.raises(TypeError, match="^argument 'label': 'int' object cannot be converted to 'PyString'$"):
        make(print, 5)


def test_nested_labels():
    inner = const(1, "x")
    assert kc.with_retry(kc.with_timeout(inner, 10)).label == "retry(timeout(x))"
    assert kc.with_fallbacks(inner, [const(2, "y")]).label == "fallback(x)"
    assert kc.with_config(inner).label == "config(x)"
    assert kc.with_config(inner, run_name="r").label == "r"
    assert kc.with_config(inner, run_name="").label == ""
    assert kc.branch(bool, inner, const(2, "y")).label == "branch(x | y)"
    assert kc.fan_out({"b": inner, "a": inner}).label == "fan_out(b,a)"


# ---------------------------------------------------------------------------------------
# Python-backed callables


@pytest.mark.asyncio
async def test_function_target_gets_input_and_context_dict():
    seen = []
    c = Callable.from_callable(lambda x, ctx: seen.append((x, list(ctx.items()))) or "done")
    assert await c.call({"a": 1}) == "done"
    assert seen == [({"a": 1}, [("tokens_remaining", 1000000), ("time_ms_remaining", 3600000),
                                ("money_micro_usd_remaining", 1000000000), ("iterations_remaining", 1000),
                                ("trace", [])])]


@pytest.mark.asyncio
async def test_async_target_is_awaited_on_the_callers_loop():
    loop = asyncio.get_running_loop()

    async def target(x, ctx):
        assert asyncio.get_running_loop() is loop
        await asyncio.sleep(0)
        return x * 2

    assert await kc.lambda_(target).call(21) == 42


@pytest.mark.asyncio
async def test_async_target_sees_the_callers_context_variables():
    import contextvars

    var = contextvars.ContextVar("var")
    var.set("outer")

    async def target(x, ctx):
        return var.get()

    assert await kc.lambda_(target).call() == "outer"


@pytest.mark.asyncio
async def test_invoke_is_preferred_over_call():
    class Both:
        def invoke(self, x, ctx):
            return "invoke"

        def __call__(self, x, ctx):
            return "call"

    assert await Callable.from_callable(Both()).call() == "invoke"


@pytest.mark.asyncio
async def test_non_callable_with_invoke_attribute_is_used_as_is():
    class Holder:
        pass

    h = Holder()
    h.invoke = lambda x, ctx: ["held", x]
    assert await Callable.from_callable(h).call(1) == ["held", 1]


@pytest.mark.asyncio
async def test_a_class_is_itself_the_object_called():
    class Point:
        def __init__(self, x, ctx):
            self.x = x

    # Its constructor receives (input, ctx); the instance is not JSON, so the result fails.
    text = await raises_agent_error(Callable.from_callable(Point), 1)
    assert text == "internal: py callable result: TypeError: Object of type Point is not JSON serializable"

    class WithInvoke:
        def invoke(self, x, ctx):
            return x

    # `invoke` is found on the class, so it is called unbound: the input takes the place of self.
    text = await raises_agent_error(Callable.from_callable(WithInvoke), 1)
    assert text.startswith("internal: py callable: TypeError: ")
    assert "missing 1 required positional argument: 'ctx'" in text


@pytest.mark.asyncio
async def test_target_errors_carry_the_step():
    async def async_boom(x, ctx):
        raise ValueError("late")

    class BadStr(Exception):
        def __str__(self):
            raise RuntimeError("no")

    def bad_str(x, ctx):
        raise BadStr()

    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    fut.set_result(1)

    cases = [
        (failing("boom"), "internal: py callable: ValueError: boom"),
        (kc.lambda_(async_boom), "internal: py callable await: ValueError: late"),
        (kc.lambda_(lambda x, ctx: {1, 2}), "internal: py callable result: TypeError: Object of type set is not "
                                            "JSON serializable"),
        # Only coroutines are awaited: a future is a plain (unserialisable) value.
        (kc.lambda_(lambda x, ctx: fut), "internal: py callable result: TypeError: Object of type Future is not "
                                         "JSON serializable"),
        (kc.lambda_(object()), "internal: py callable: TypeError: 'object' object is not callable"),
        (kc.lambda_(lambda x: x), "internal: py callable: TypeError: test_target_errors_carry_the_step.<locals>."
                                  "<lambda>() takes 1 positional argument but 2 were given"),
        (kc.lambda_(bad_str), "internal: py callable: test_target_errors_carry_the_step.<locals>.BadStr: "
                              "<exception str() failed>"),
    ]
    for c, expected in cases:
        assert await raises_agent_error(c, 1) == expected


@pytest.mark.asyncio
async def test_from_factory_reads_the_registration_once():
    with pytest.raises(KeyError) as e:
        Callable.from_factory("k")
    assert e.value.args[0] == 'no guest factory registered under ("callable", "k")'
    with pytest.raises(TypeError, match="^argument 'key': "):
        Callable.from_factory(1)

    guest.register_callable_factory("k", lambda x, ctx: "first")
    c = Callable.from_factory("k")
    assert c.label == "guest:k"
    guest.register_callable_factory("k", lambda x, ctx: "second")
    guest.clear_factories()
    assert await c.call() == "first"


# ---------------------------------------------------------------------------------------
# call / call_sync


def test_call_without_running_loop_raises():
    with pytest.raises(RuntimeError, match="no running event loop"):
        Callable.identity().call(1)


@pytest.mark.asyncio
async def test_arguments_are_converted_before_anything_runs():
    counter = Counter()
    c = kc.lambda_(counter)
    with pytest.raises(TypeError, match="is not JSON serializable"):
        c.call(object())
    with pytest.raises(ValueError, match="^ctx must be a dict or None$"):
        c.call(1, "ctx")
    with pytest.raises(TypeError, match="is not JSON serializable"):
        await asyncio.to_thread(c.call_sync, object())
    with pytest.raises(RuntimeError, match="^expected value at line 1 column 1$"):
        c.call(float("nan"))
    assert counter.calls == 0


@pytest.mark.asyncio
async def test_one_callable_serves_concurrent_and_repeated_calls():
    counter = Counter()
    c = kc.lambda_(counter)
    first, second = c.call(1), c.call(2)
    assert await second == 2 and await first == 1
    assert await asyncio.gather(*(c.call(i) for i in range(20))) == list(range(20))
    assert counter.calls == 22


@pytest.mark.asyncio
async def test_cancelling_a_call_cancels_its_coroutine_and_leaves_the_callable_usable():
    started = asyncio.Event()
    cancelled = asyncio.Event()

    async def slow(x, ctx):
        if x == "quick":
            return x
        started.set()
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    c = kc.lambda_(slow)
    task = asyncio.ensure_future(c.call("slow"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await asyncio.wait_for(cancelled.wait(), 30)
    assert await c.call("quick") == "quick"


def test_call_sync_from_plain_threads_runs_on_the_bindings_runtime():
    results = {}

    def worker(i):
        results[i] = kc.lambda_(lambda x, ctx: x + 1).call_sync(i)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: i + 1 for i in range(4)}
    assert "kelvo-agents-py" in thread_names()


def test_call_sync_raises_agent_error_with_display_text():
    with pytest.raises(AgentError) as e:
        failing("boom").call_sync()
    assert type(e.value) is AgentError
    assert str(e.value) == "internal: py callable: ValueError: boom"


def test_call_sync_with_a_coroutine_target_has_no_loop_to_run_it():
    async def target(x, ctx):
        return x

    with pytest.raises(AgentError) as e:
        kc.lambda_(target).call_sync(1)
    assert str(e.value) == "internal: py callable inspect: RuntimeError: no running event loop"


@pytest.mark.asyncio
async def test_call_sync_refuses_inside_a_running_loop():
    with pytest.raises(RuntimeError, match=r"^Callable.call_sync\(\) cannot block inside a running event loop"):
        Callable.identity().call_sync(1)


@pytest.mark.asyncio
async def test_a_synchronous_guest_may_block_on_call_sync():
    # Synchronous guests run on the guest pool, not on a runtime thread: blocking there is
    # as safe as in any plain thread, from either kind of outer call.
    inner = kc.lambda_(lambda x, ctx: x + 1)
    outer = kc.lambda_(lambda x, ctx: inner.call_sync(x) * 10)
    assert await asyncio.wait_for(outer.call(1), 30) == 20
    assert await asyncio.wait_for(asyncio.to_thread(outer.call_sync, 2), 30) == 30


# ---------------------------------------------------------------------------------------
# Pipeline


@pytest.mark.asyncio
async def test_pipeline_then_and_passthrough():
    p = kc.Pipeline.from_(Callable.identity())
    assert p.then(Callable.identity()) is None
    assert p.passthrough() is None
    assert p.then(kc.lambda_(lambda x, ctx: x + 1, "inc")) is None
    c = p.build()
    assert isinstance(c, Callable)
    assert c.label == "identity | identity | passthrough | inc"
    assert await c.call(1) == 2


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "key, value, expected",
    [
        ("k", 5, {"input": 5, "k": [5]}),
        ("k", {"x": 1}, {"x": 1, "k": [{"x": 1}]}),
        ("x", {"x": 1}, {"x": [{"x": 1}]}),
        ("input", 5, {"input": [5]}),
    ],
)
async def test_pipeline_assign(key, value, expected):
    p = kc.Pipeline.from_(kc.lambda_(lambda x, ctx: x, "a"))
    assert p.assign(key, kc.lambda_(lambda x, ctx: [x])) is None
    c = p.build()
    assert c.label == f"a.assign({key})"
    assert await c.call(value) == expected


@pytest.mark.asyncio
async def test_pipeline_fan_out_with_keeps_dict_order_in_label():
    p = kc.Pipeline.from_(Callable.identity())
    assert p.fan_out_with({"b": const("B"), "a": kc.lambda_(lambda x, ctx: x)}) is None
    c = p.build()
    assert c.label == "identity | fan_out(b,a)"
    assert await c.call(3) == {"a": 3, "b": "B"}


@pytest.mark.asyncio
async def test_pipeline_stops_at_the_first_failing_step():
    after = Counter()
    p = kc.Pipeline.from_(failing("step one"))
    p.then(kc.lambda_(after))
    assert await raises_agent_error(p.build(), 1) == "internal: py callable: ValueError: step one"
    assert after.calls == 0


@pytest.mark.asyncio
async def test_pipeline_steps_with_async_python_targets():
    async def double(x, ctx):
        await asyncio.sleep(0)
        return x * 2

    p = kc.Pipeline.from_(kc.lambda_(double))
    p.then(kc.lambda_(double))
    p.assign("extra", kc.lambda_(double))
    assert await p.build().call(1) == {"input": 4, "extra": 8}


def test_pipeline_refuses_every_use_after_build():
    p = kc.Pipeline.from_(Callable.identity())
    built = p.build()
    assert built.label == "identity"
    for use in [lambda: p.then(Callable.identity()), p.passthrough, p.build,
                lambda: p.assign("k", Callable.identity()), lambda: p.fan_out_with({})]:
        with pytest.raises(RuntimeError, match="^pipeline already built$"):
            use()
    # Arguments are converted before the builder is looked at.
    with pytest.raises(TypeError, match="^argument 'branches': 'int' object cannot be converted to 'PyDict'$"):
        p.fan_out_with(5)
    with pytest.raises(TypeError, match="^argument 'c': "):
        p.then(print)


def test_pipeline_argument_errors_leave_it_unchanged():
    p = kc.Pipeline.from_(Callable.identity())
    with pytest.raises(TypeError, match="^argument 'c': 'function' object cannot be converted to 'Callable'$"):
        p.then(lambda x, ctx: x)
    with pytest.raises(TypeError, match="^argument 'key': "):
        p.assign(1, Callable.identity())
    with pytest.raises(TypeError, match="^'int' object cannot be converted to 'PyString'$"):
        p.fan_out_with({1: Callable.identity()})
    with pytest.raises(TypeError, match="^'function' object cannot be converted to 'Callable'$"):
        p.fan_out_with({"a": lambda x, ctx: x})
    with pytest.raises(TypeError, match="^argument 'c': "):
        kc.Pipeline.from_("identity")
    assert p.build().label == "identity"


# ---------------------------------------------------------------------------------------
# Retry, timeout, fallbacks, configuration


@pytest.mark.asyncio
async def test_retry_until_success_and_until_exhausted():
    flaky = Counter(ValueError("one"), ValueError("two"), "ok")
    assert await kc.with_retry(kc.lambda_(flaky), initial_backoff_ms=1).call() == "ok"
    assert flaky.calls == 3

    always = Counter(ValueError("one"), ValueError("two"), ValueError("three"), ValueError("four"))
    c = kc.with_retry_(kc.lambda_(always), max_attempts=3, initial_backoff_ms=1, backoff_multiplier=3,
                       max_backoff_ms=2)
    assert await raises_agent_error(c) == "internal: py callable: ValueError: three"
    assert always.calls == 3


@pytest.mark.asyncio
async def test_retry_with_no_attempts_never_calls_inner():
    counter = Counter()
    c = kc.with_retry_(kc.lambda_(counter), max_attempts=0)
    assert c.label == "retry(py_callable)"
    assert await raises_agent_error(c) == "internal: retry exhausted with no error"
    assert counter.calls == 0


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"max_attempts": -1}, OverflowError, "^out of range integral type conversion attempted$"),
        ({"max_attempts": 2**32}, OverflowError, "^out of range integral type conversion attempted$"),
        ({"initial_backoff_ms": -1}, OverflowError, "^out of range integral type conversion attempted$"),
        ({"max_attempts": "3"}, TypeError, "^argument 'max_attempts': "),
        ({"backoff_multiplier": "2"}, TypeError, "^argument 'backoff_multiplier': "),
        ({"max_backoff_ms": 1.5}, TypeError, "^argument 'max_backoff_ms': "),
    ],
)
def test_retry_argument_errors(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        kc.with_retry(Callable.identity(), **kwargs)


def test_retry_accepts_none_as_default():
    assert kc.with_retry(Callable.identity(), None, None, None, None).label == "retry(identity)"


@pytest.mark.asyncio
@pytest.mark.parametrize("ms, text", [(500, "500ms"), (1500, "1.5s")])
async def test_timeout_fails_and_cancels_the_slow_call(ms, text):
    cancelled = asyncio.Event()

    async def slow(x, ctx):
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    c = kc.with_timeout_(kc.lambda_(slow), ms)
    assert c.label == "timeout(py_callable)"
    assert await raises_agent_error(c) == f"internal: timed out after {text}"
    await asyncio.wait_for(cancelled.wait(), 30)


@pytest.mark.asyncio
async def test_timeout_passes_a_quick_result_and_errors_through():
    assert await kc.with_timeout(const("fast"), 60_000).call() == "fast"
    assert await raises_agent_error(kc.with_timeout(failing("own"), 60_000)) == \
        "internal: py callable: ValueError: own"
    with pytest.raises(TypeError, match="^argument 'milliseconds': "):
        kc.with_timeout(Callable.identity(), "1")


@pytest.mark.asyncio
async def test_fallbacks():
    primary = Counter(ValueError("primary"))
    assert await raises_agent_error(kc.with_fallbacks(kc.lambda_(primary), [])) == "internal: fallbacks exhausted"
    assert await raises_agent_error(kc.with_fallbacks(failing("p"), [failing("alt")])) == \
        "internal: py callable: ValueError: alt"
    assert await raises_agent_error(kc.with_fallbacks(failing("p"), (failing("a1"), failing("a2")))) == \
        "internal: py callable: ValueError: a2"
    later = Counter()
    c = kc.with_fallbacks(failing("p"), [const("rescued"), kc.lambda_(later)])
    assert await c.call() == "rescued"
    assert later.calls == 0
    assert await kc.with_fallbacks(const("first"), [failing("never")]).call() == "first"


@pytest.mark.parametrize(
    "alternates, match",
    [
        ("abc", "^argument 'alternates': Can't extract `str` to `Vec`$"),
        (5, "^argument 'alternates': 'int' object cannot be converted to 'Sequence'$"),
        ([print], "^argument 'alternates': 'builtin_function_or_method' object cannot be converted to 'Callable'$"),
    ],
)
def test_fallbacks_argument_errors(alternates, match):
    with pytest.raises(TypeError, match=match):
        kc.with_fallbacks(Callable.identity(), alternates)
    with pytest.raises(TypeError, match="^argument 'primary': "):
        kc.with_fallbacks(print, [])


@pytest.mark.asyncio
async def test_config_appends_run_name_and_tags_after_the_callers_trace():
    traces = []
    inner = kc.lambda_(lambda x, ctx: traces.append(ctx["trace"]))
    await kc.with_config(inner, run_name="r", tags=["t1", "t2"], metadata={"m": 1}).call(None, {"trace": ["x"]})
    await kc.with_config(inner).call(None, {"trace": ["x"]})
    await kc.with_config(inner, tags=("t",)).call()
    assert traces == [["x", "run:r", "tag:t1", "tag:t2"], ["x"], ["tag:t"]]


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"metadata": [1]}, ValueError, r"^with_config\(metadata=...\) must be a dict or None$"),
        ({"metadata": 5}, ValueError, r"^with_config\(metadata=...\) must be a dict or None$"),
        ({"metadata": {"k": object()}}, TypeError, "is not JSON serializable"),
        ({"run_name": 5}, TypeError, "^argument 'run_name': "),
        ({"tags": "t"}, TypeError, "^argument 'tags': Can't extract `str` to `Vec`$"),
        ({"tags": [1]}, TypeError, "^argument 'tags': "),
    ],
)
def test_config_argument_errors(kwargs, exc, match):
    with pytest.raises(exc, match=match):
        kc.with_config(Callable.identity(), **kwargs)


# ---------------------------------------------------------------------------------------
# Fan-out


@pytest.mark.asyncio
async def test_fan_out_empty():
    c = kc.fan_out_({})
    assert c.label == "fan_out()"
    assert await c.call(1) == {}


@pytest.mark.asyncio
async def test_fan_out_runs_async_python_branches_on_the_callers_loop():
    loop = asyncio.get_running_loop()
    both_running = asyncio.Barrier(2) if hasattr(asyncio, "Barrier") else None

    async def branch(x, ctx):
        assert asyncio.get_running_loop() is loop
        if both_running is not None:
            await both_running.wait()  # the branches run concurrently
        return [x, ctx["trace"]]

    c = kc.fan_out({"b": kc.lambda_(branch), "a": kc.lambda_(branch), "c": Callable.identity()})
    assert c.label == "fan_out(b,a,c)"
    result = await asyncio.wait_for(c.call(7, {"trace": ["t"]}), 30)
    assert result == {"a": [7, ["t"]], "b": [7, ["t"]], "c": 7}
    assert list(result) == ["a", "b", "c"]


@pytest.mark.asyncio
async def test_fan_out_reports_the_first_failing_branch_in_key_order():
    c = kc.fan_out({"z": failing("z"), "m": failing("m"), "a": const(1)})
    assert await raises_agent_error(c) == "internal: py callable: ValueError: m"


@pytest.mark.parametrize(
    "branches, match",
    [
        ([("a", Callable.identity())], "^argument 'branches': 'list' object cannot be converted to 'PyDict'$"),
        ({1: Callable.identity()}, "^'int' object cannot be converted to 'PyString'$"),
        ({"a": print}, "^'builtin_function_or_method' object cannot be converted to 'Callable'$"),
    ],
)
def test_fan_out_argument_errors(branches, match):
    with pytest.raises(TypeError, match=match):
        kc.fan_out(branches)


# ---------------------------------------------------------------------------------------
# Branch


@pytest.mark.asyncio
async def test_branch_chooses_by_the_predicate():
    yes, no = Counter("yes"), Counter("no")
    c = kc.branch_(lambda v: v["flag"], kc.lambda_(yes, "Y"), kc.lambda_(no, "N"))
    assert c.label == "branch(Y | N)"
    assert await c.call({"flag": True}) == "yes"
    assert await c.call({"flag": False}) == "no"
    assert await c.call({"flag": [0]}) == "yes"  # Python truthiness
    assert await c.call({"flag": ""}) == "no"
    assert (yes.calls, no.calls) == (2, 2)


@pytest.mark.asyncio
async def test_branch_awaits_an_async_predicate():
    async def is_big(v):
        await asyncio.sleep(0)
        return v > 10

    c = kc.branch(is_big, const("big"), const("small"))
    assert await c.call(50) == "big"
    assert await c.call(5) == "small"


@pytest.mark.asyncio
async def test_branch_reports_a_failing_predicate_instead_of_choosing():
    yes, no = Counter("yes"), Counter("no")

    async def async_fails(v):
        raise KeyError("gone")

    class NoTruth:
        def __bool__(self):
            raise ValueError("undecidable")

    cases = [
        (lambda v: v["flag"], "internal: py branch predicate: TypeError: 'int' object is not subscriptable"),
        (async_fails, "internal: py branch predicate await: KeyError: 'gone'"),
        (lambda v: NoTruth(), "internal: py branch predicate: ValueError: undecidable"),
        (None, "internal: py branch predicate: TypeError: 'NoneType' object is not callable"),
    ]
    for predicate, expected in cases:
        c = kc.branch(predicate, kc.lambda_(yes), kc.lambda_(no))
        assert await raises_agent_error(c, 5) == expected
    assert (yes.calls, no.calls) == (0, 0)


def test_branch_with_async_predicate_under_call_sync_has_no_loop():
    async def pred(v):
        return True

    with pytest.raises(AgentError) as e:
        kc.branch(pred, Callable.identity(), Callable.identity()).call_sync(1)
    assert str(e.value) == "internal: py branch predicate inspect: RuntimeError: no running event loop"


def test_branch_argument_errors():
    with pytest.raises(TypeError, match="^argument 'if_true': "):
        kc.branch(bool, print, Callable.identity())
    with pytest.raises(TypeError, match="^argument 'if_false': "):
        kc.branch(bool, Callable.identity(), None)
