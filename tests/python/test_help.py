"""What help() shows for the functions and classes a guest author meets first."""
import pydoc

import pytest

from kelvo_agents._native import agent, guest, strategy, tool

# (object, __text_signature__, __doc__); None where the object carries no docstring at all.
FUNCTIONS = [
    (guest.register_tool_factory, "(key, target, descriptor=None)", None),
    (guest.register_strategy_factory, "(kind, key, target)", None),
    (guest.register_memory_factory, "(key, target)", None),
    (guest.register_persona_factory, "(key, target)", None),
    (guest.list_factories, "(kind)", None),
    (guest.clear_factories, "()", None),
    (guest.build_guest_toolset, "(id, version, keys=None)", None),
    (guest.build_guest_instruction_strategy, "(key)", None),
]

CLASSES = [
    (guest.GuestHandle, "Shared handle returned to Python after registration. Holds the\n"
                        "user's class/instance + a stable string key."),
    (guest.GuestMemoryStrategy, None),
    (guest.GuestSkillStrategy, None),
    (guest.GuestPersona, None),
    (guest.GuestMemoryStore, None),
    (guest.GuestEmbedder, None),
    (agent.Agent, "Runnable agent. Build via [`PyAgent::from_spec`]; drive with the\n"
                  "async [`PyAgent::run_turn`] coroutine."),
    (agent.AgentBudgets, "Bundle of the four budgets passed to `Agent.run_turn`."),
    (agent.TurnResult, "Outcome of a single turn. Mirrors `kelvo_agents_agent::TurnResult`.\n"
                       "Fields: `text`, `usage`, `finish_reason`, `tool_calls`."),
    (strategy.ToolRef, ""),
    (tool.ToolDescriptor, ""),
]


@pytest.mark.parametrize("fn,signature,doc", FUNCTIONS, ids=lambda v: getattr(v, "__name__", None))
def test_registration_and_builder_functions_show_their_signature(fn, signature, doc):
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    assert f"{fn.__name__}{signature}" in pydoc.plain(pydoc.render_doc(fn))


@pytest.mark.parametrize("cls,doc", CLASSES, ids=lambda v: getattr(v, "__name__", None))
def test_class_docstrings(cls, doc):
    assert cls.__doc__ == doc


def test_instruction_handle_says_what_it_is_for():
    doc = guest.GuestInstruction.__doc__
    assert "instruction strategy" in doc and "handle" in doc


def test_the_agent_methods_document_the_turn():
    assert "guest registry" in agent.Agent.from_spec.__doc__
    assert "TurnResult" in agent.Agent.run_turn.__doc__
