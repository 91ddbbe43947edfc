"""The package face: exception types exported where their `__module__` says they live."""
import asyncio
import copy
import pickle
import subprocess
import sys

import pytest

import kelvo_agents
from kelvo_agents._native import callable as kc
from kelvo_agents._native import core, errors

NAMES = list(errors.__all__)
ARGS = [(), ("boom",), ("text", 3, {"k": [1, 2]})]


@pytest.mark.parametrize("name", NAMES)
def test_every_type_is_the_package_attribute_its_module_names(name):
    exc = getattr(errors, name)
    assert exc.__module__ == "kelvo_agents"
    assert getattr(kelvo_agents, name) is exc


@pytest.mark.parametrize("args", ARGS)
@pytest.mark.parametrize("name", NAMES)
def test_pickle_and_copy_round_trips_keep_type_and_args(name, args):
    exc = getattr(kelvo_agents, name)(*args)
    for again in (pickle.loads(pickle.dumps(exc, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)):
        assert type(again) is type(exc) and again.args == args
    assert type(copy.deepcopy(exc)) is type(exc) and copy.deepcopy(exc).args == args


def test_a_fresh_interpreter_unpickles_without_importing_anything_first(package_env):
    blob = pickle.dumps([getattr(kelvo_agents, n)(n, 1) for n in NAMES])
    code = ("import pickle, sys; excs = pickle.loads(sys.stdin.buffer.read()); "
            "print(' '.join(f'{type(e).__module__}.{type(e).__name__}:{e.args[0]}' for e in excs))")
    out = subprocess.run([sys.executable, "-c", code], input=blob, capture_output=True, check=True, timeout=60,
                         env=package_env)
    assert out.stdout.decode().split() == [f"kelvo_agents.{n}:{n}" for n in NAMES]


def test_native_raised_errors_are_caught_and_pickled_through_the_package():
    with pytest.raises(kelvo_agents.BudgetExhausted) as info:
        core.TokenBudget(1).consume(2)
    assert isinstance(info.value, kelvo_agents.AgentError)
    again = pickle.loads(pickle.dumps(info.value))
    assert type(again) is kelvo_agents.BudgetExhausted and again.args == info.value.args

    def fails(x, ctx):
        raise ValueError("bad")

    with pytest.raises(kelvo_agents.AgentError) as info:
        asyncio.run(_call(kc.lambda_(fails), 1))
    assert str(pickle.loads(pickle.dumps(info.value))) == str(info.value)


async def _call(c, x):
    return await c.call(x)


def test_python_code_raises_and_catches_the_subclasses_under_the_base():
    for name in NAMES[1:]:
        with pytest.raises(kelvo_agents.AgentError):
            raise getattr(kelvo_agents, name)("x")
    try:
        raise kelvo_agents.ToolError("no such tool")
    except kelvo_agents.ToolError as e:
        assert e.args == ("no such tool",)


def test_star_import_exports_the_types_but_never_hides_the_builtin_memory_error():
    scope = {}
    exec("from kelvo_agents import *", scope)
    assert scope["ToolError"] is errors.ToolError
    assert "MemoryError" not in scope
    assert kelvo_agents.MemoryError is errors.MemoryError
    assert kelvo_agents.MemoryError is not MemoryError
