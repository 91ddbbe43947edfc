import os
import sys

# The build puts the package tree and the test-only frame module side by side.
_build = os.environ.get("KELVO_BUILD_PYTHON")
if _build and _build not in sys.path:
    sys.path.insert(0, _build)
