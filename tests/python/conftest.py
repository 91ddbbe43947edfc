import os
import signal
import sys

import pytest

# A suite started in the background by a shell without job control inherits SIGINT ignored, and
# so would every interpreter it starts, in which Ctrl-C then never raises KeyboardInterrupt.
# A handler here is reset to the default in each child at exec, so the children see Ctrl-C as a
# user's interpreter does.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The build puts the package tree and the test-only frame module side by side.
_build = os.environ.get("KELVO_BUILD_PYTHON")
if _build and _build not in sys.path:
    sys.path.insert(0, _build)


@pytest.fixture(scope="session")
def package_env():
    """The environment for a child interpreter that must import the same built package as
    this one, however this one found it."""
    import kelvo_agents

    root = os.path.dirname(os.path.dirname(os.path.abspath(kelvo_agents.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    return env


@pytest.fixture
def clean_guest_registry():
    """Empties the module's guest registry around a test (modules that register guests use
    it for every test through `pytestmark`)."""
    from kelvo_agents._native import guest

    guest.clear_factories()
    yield
    guest.clear_factories()


@pytest.fixture
def clean_registries():
    """Empties the guest registries of the module and of the probe module's copy around a
    test."""
    from kelvo_agents import _native
    import _native_probe

    modules = (_native, _native_probe.native)
    for m in modules:
        m.guest.clear_factories()
    yield
    for m in modules:
        m.guest.clear_factories()
