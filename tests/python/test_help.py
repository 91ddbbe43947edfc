"""What help() shows for the functions and classes a guest author meets first."""
import builtins
import pathlib
import pydoc
import re
import types

import pytest

import kelvo_agents
import kelvo_agents._native as native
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


GUIDE_INDEX = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide" / "index.md"


def documented_objects():
    """(dotted path, object) of every submodule, class, function, method and attribute of the module."""
    seen, found = set(), []

    def visit(obj, path):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        found.append((path, obj))
        if isinstance(obj, types.ModuleType):
            for name, value in vars(obj).items():
                if not name.startswith("__") and (isinstance(value, (types.ModuleType, type)) or callable(value)):
                    visit(value, f"{path}.{name}")
        elif isinstance(obj, type):
            for name in vars(obj):
                if not name.startswith("__"):
                    visit(getattr(obj, name), f"{path}.{name}")

    visit(native, "_native")
    return found


def python_names(objects):
    names = set(dir(builtins)) | set(dir(kelvo_agents))
    for _, obj in objects:
        if isinstance(obj, (types.ModuleType, type)):
            names.update(n for n in vars(obj) if not n.startswith("__"))
    return names


def native_only_names(doc, names, classes):
    """The backquoted spans of a docstring that name no Python object of the module: engine paths (`a::b`),
    native records (`spec.x`), class-like words that are no Python name, and attributes a Python class lacks."""
    for span in re.findall(r"`([^`]+)`", doc):
        words = re.findall(r"[A-Za-z_]\w*", span)
        dotted = re.match(r"([A-Z]\w*)\.(\w+)", span)
        if ("::" in span or span.startswith("spec.")
                or any(w[0].isupper() and w not in names for w in words)
                or (dotted and dotted[1] in classes and not hasattr(classes[dotted[1]], dotted[2]))):
            yield span


def test_every_native_name_in_a_docstring_is_explained_by_the_guide():
    # Some docstrings name the engine's own types and paths; the guide's index says what each stands for.
    objects = documented_objects()
    names = python_names(objects)
    classes = {obj.__name__: obj for _, obj in objects if isinstance(obj, type)}
    glossary = GUIDE_INDEX.read_text().split("## Names in docstrings", 1)
    assert len(glossary) == 2, "the guide's index has no section on the names in docstrings"
    explained = set(re.findall(r"`([^`]+)`", glossary[1].split("\n## ", 1)[0]))
    unexplained = sorted({f"{path}: `{span}`" for path, obj in objects if isinstance(obj.__doc__, str)
                          for span in native_only_names(obj.__doc__, names, classes) if span not in explained})
    assert unexplained == [], "\n".join(unexplained)
