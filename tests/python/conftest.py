import os
import sys

import pytest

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
