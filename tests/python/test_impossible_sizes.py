"""A size, capacity or count that sizes a buffer the memory cannot hold, up to 2**64 - 1, raises
the interpreter's own MemoryError naming the argument, before anything is allocated for it.

Each case runs in a child interpreter whose address space is limited, so that no size asked
for here can be granted on any machine; under the sanitizer, whose allocator needs the whole
address space, the allocator is told to answer an impossible request with nothing instead.
"""
import os
import subprocess
import sys
import textwrap

import pytest

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

CHILD = '''
import resource, sys
if {limit}:
    resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
from kelvo_agents._native import agent_sdk, core, embed, guest, org
guest.register_agent_sdk_factory("backend", object())
try:
{call}
except BaseException as e:
    print(f"{{type(e).__module__}}.{{type(e).__qualname__}}: {{e}}")
else:
    print("no error")
'''

HUGE = [2**40, 2**48, 2**62, 2**63, 2**64 - 1]


def case(name, call, expected, **kw):
    return pytest.param(call, expected, id=name, **kw)


CASES = [
    *[case(f"load_aware_router({v})", f"org.load_aware_router(size={v})",
           f"builtins.MemoryError: argument 'size': cannot allocate {v} items") for v in HUGE],
    case("load_aware_router(-1)", "org.load_aware_router(size=-1)",
         "builtins.OverflowError: out of range integral type conversion attempted"),
    *[case(f"mock_embedder({v})", f"embed.mock_embedder({v})",
           f"builtins.MemoryError: argument 'dim': cannot allocate {v} items") for v in HUGE],
    *[case(f"event_channel_capacity {v}",
           f"agent_sdk.AgentSdkHarness.from_python_backend('backend', {{'event_channel_capacity': {v}}})",
           f"builtins.MemoryError: argument 'spec': event_channel_capacity: cannot allocate {v} items")
      for v in HUGE[:3]],  # above 2**63 the channel refuses the capacity itself
    # Within the u32 range of a budget count, but not the memory of a list of that many budgets.
    case("TokenBudget.split(2**32 - 1)", "core.TokenBudget(10).split(2**32 - 1)",
         "builtins.MemoryError: argument 'n': cannot allocate 4294967295 items",
         marks=pytest.mark.skipif(SANITIZED, reason="needs the limited address space")),
]


@pytest.mark.parametrize("call,expected", CASES)
def test_an_impossible_size_raises_the_builtin_memory_error_naming_it(call, expected, package_env):
    env = dict(package_env)
    if SANITIZED:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "allocator_may_return_null=1"]))
    code = CHILD.format(limit=0 if SANITIZED else 16 * 2**30, call=textwrap.indent(call, "    "))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == expected
