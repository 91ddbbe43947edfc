"""kelvo_agents: build, run and host language-model agents on a native engine."""

from . import _native
from ._native import __version__

__all__ = ["_native", "__version__"]
