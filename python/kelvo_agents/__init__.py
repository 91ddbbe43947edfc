"""kelvo_agents: build, run and host language-model agents on a native engine.

The engine lives in the extension module `kelvo_agents._native` and its submodules
(`_native.agent`, `_native.guest`, `_native.callable`, `_native.tool`, ...). This package
re-exports the exception types, so `except kelvo_agents.ToolError:` works and exceptions
survive `pickle`. `MemoryError` is exported too but left out of `__all__`, so that
`from kelvo_agents import *` never hides the interpreter's own `MemoryError`.
"""

from . import _native
from ._native import __version__

AgentError = _native.errors.AgentError
RegistryError = _native.errors.RegistryError
BudgetExhausted = _native.errors.BudgetExhausted
ToolError = _native.errors.ToolError
StrategyError = _native.errors.StrategyError
WorkflowError = _native.errors.WorkflowError
HarnessError = _native.errors.HarnessError
EvalError = _native.errors.EvalError
MemoryError = _native.errors.MemoryError  # noqa: A001  (the package's own type, see above)
ParserError = _native.errors.ParserError
CacheError = _native.errors.CacheError

__all__ = [
    "_native",
    "__version__",
    "AgentError",
    "RegistryError",
    "BudgetExhausted",
    "ToolError",
    "StrategyError",
    "WorkflowError",
    "HarnessError",
    "EvalError",
    "ParserError",
    "CacheError",
]
