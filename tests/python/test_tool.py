"""The tool value classes: providers, schemas, descriptors, rich-tool results and control
commands, permission specs, rich tools, handoff tools and tool sets."""
import weakref

import pytest

from kelvo_agents import _native
from kelvo_agents._native import tool

EMPTY_SCHEMA = {"properties": {}, "type": "object"}


def labelled_callable(label):
    return _native.callable.Callable.from_callable(lambda value, ctx: value, label=label)


# ---------------------------------------------------------------------------------------
# Submodule and class layout


def test_submodule_registers_in_order():
    assert tool.__all__ == [
        "ToolSchema", "ToolDescriptor", "Provider", "ParsedToolCall", "ToolCallParser", "ToolSet",
        "HandoffTool", "RichTool", "ToolControl", "ToolReturn", "PermissionSpec",
        "handoff_tool", "static_tool_strategy", "keyword_tool_strategy"]
    assert _native.tool is tool


@pytest.mark.parametrize("name, signature", [
    ("HandoffTool", "(target_agent)"),
    ("ParsedToolCall", None),
    ("PermissionSpec", "(depends_on=..., requires_explicit_grant=False)"),
    ("Provider", "(name)"),
    ("RichTool", "(descriptor)"),
    ("ToolCallParser", "(provider)"),
    ("ToolControl", None),
    ("ToolDescriptor", "(id, name, description, schema=None)"),
    ("ToolReturn", None),
    ("ToolSchema", "(value)"),
    ("ToolSet", "(id, version)"),
])
def test_class_type_objects(name, signature):
    cls = getattr(tool, name)
    assert cls.__module__ == "kelvo_agents._native.tool"
    assert cls.__qualname__ == name
    assert cls.__text_signature__ == signature
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if signature is None:
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls()


@pytest.mark.parametrize("name, doc", [
    ("RichTool", "Python-facing handle for a `RichTool`. Pairs a `ToolDescriptor`\nwith an asynchronous invoker that "
                 "returns a `ToolReturn`.\n\nConstructing a fully-functional `RichTool` from Python (a target\n"
                 "callable that maps args -> `ToolReturn`) is part of the broader\nguest-mode wiring; this scaffold "
                 "exposes the descriptor end of the\nsurface. Use `invoke_rich` to evaluate against a Python target."),
    ("ToolControl", "Control-flow command a rich tool may return: `handoff`, `done`, or\n`update`. Variants are "
                    "constructed via the static methods."),
    ("ToolReturn", "What a `RichTool` may return: model-visible `content`, content +\nout-of-band `artifact`, or a "
                   "control-flow `command`."),
    ("Provider", ""),
    ("PermissionSpec", ""),
    ("ToolCallParser", ""),
    ("ParsedToolCall", None),
])
def test_class_docstrings(name, doc):
    assert getattr(tool, name).__doc__ == doc


def test_handoff_tool_docstring_describes_the_target_label():
    doc = tool.HandoffTool.__doc__
    assert "handoff" in doc and "`Callable`" in doc and "label" in doc


@pytest.mark.parametrize("owner, member, signature", [
    ("Provider", "anthropic", "()"),
    ("Provider", "openai", "()"),
    ("ToolControl", "handoff", "(target, payload=None)"),
    ("ToolControl", "done", "(value)"),
    ("ToolControl", "update", "(updates)"),
    ("ToolControl", "to_dict", "($self)"),
    ("ToolReturn", "content", "(value)"),
    ("ToolReturn", "content_and_artifact", "(content, artifact)"),
    ("ToolReturn", "command", "(ctrl)"),
    ("ToolReturn", "to_dict", "($self)"),
    ("RichTool", "descriptor", "($self)"),
    ("HandoffTool", "descriptor", "($self)"),
])
def test_member_signatures(owner, member, signature):
    assert getattr(getattr(tool, owner), member).__text_signature__ == signature


def test_function_signatures():
    assert tool.handoff_tool.__text_signature__ == "(target_agent)"
    assert tool.static_tool_strategy.__text_signature__ == "(tools)"
    assert tool.keyword_tool_strategy.__text_signature__ == "(tools, keywords)"


def test_instances_are_sealed():
    spec = tool.PermissionSpec()
    with pytest.raises(AttributeError):
        spec.requires_explicit_grant = True
    with pytest.raises(AttributeError):
        spec.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(spec)


# ---------------------------------------------------------------------------------------
# Provider


@pytest.mark.parametrize("spelling, name", [("openai", "openai"), ("open_ai", "openai"), ("anthropic", "anthropic")])
def test_provider_spellings(spelling, name):
    p = tool.Provider(spelling)
    assert p.name == name
    assert repr(p) == f'Provider("{name}")'
    assert p == getattr(tool.Provider, name)()


@pytest.mark.parametrize("spelling, shown", [
    ("OpenAI", '"OpenAI"'),
    ("", '""'),
    ('a"b\n', '"a\\"b\\n"'),
])
def test_provider_unknown_names_are_quoted(spelling, shown):
    with pytest.raises(ValueError) as err:
        tool.Provider(spelling)
    assert str(err.value) == f"unknown provider: {shown}"


def test_provider_equality_and_hash():
    assert tool.Provider.openai() == tool.Provider("openai")
    assert tool.Provider.openai() != tool.Provider.anthropic()
    assert not (tool.Provider.openai() == "openai")
    assert tool.Provider.openai() != "openai"
    with pytest.raises(TypeError):
        tool.Provider.openai() < tool.Provider.anthropic()
    with pytest.raises(TypeError):
        hash(tool.Provider.openai())


def test_provider_argument_errors():
    with pytest.raises(TypeError, match="^argument 'name': 'int' object cannot be converted to 'PyString'$"):
        tool.Provider(1)
    with pytest.raises(TypeError):
        tool.Provider.openai(1)


# ---------------------------------------------------------------------------------------
# ToolSchema and ToolDescriptor


@pytest.mark.parametrize("value", [42, "x", None, [1, 2], {"type": "object"}])
def test_schema_keeps_any_json_value(value):
    assert tool.ToolSchema(value).to_dict() == value


def test_schema_empty_object_and_repr():
    assert tool.ToolSchema.empty_object().to_dict() == EMPTY_SCHEMA
    assert repr(tool.ToolSchema.empty_object()) == 'ToolSchema({"properties":{},"type":"object"})'


def test_descriptor_defaults_and_copies():
    d = tool.ToolDescriptor("t1", "search", "Search")
    assert (d.id, d.name, d.description) == ("t1", "search", "Search")
    assert d.schema().to_dict() == EMPTY_SCHEMA
    assert repr(d) == 'ToolDescriptor(id="t1", name="search")'
    schema = {"type": "object", "required": ["q"]}
    stored = tool.ToolDescriptor("t1", "search", "Search", schema=tool.ToolSchema(schema))
    got = stored.schema().to_dict()
    assert got == schema
    got["type"] = "changed"
    assert stored.schema().to_dict() == schema


def test_descriptor_refuses_a_plain_dict_schema():
    with pytest.raises(TypeError, match="^argument 'schema': "):
        tool.ToolDescriptor("t1", "search", "Search", schema={"type": "object"})


# ---------------------------------------------------------------------------------------
# ToolControl and ToolReturn


@pytest.mark.parametrize("make, kind, form", [
    (lambda: tool.ToolControl.handoff("billing"), "handoff", {"Handoff": {"payload": None, "target": "billing"}}),
    (lambda: tool.ToolControl.handoff("billing", None), "handoff", {"Handoff": {"payload": None, "target": "billing"}}),
    (lambda: tool.ToolControl.handoff("b", {"x": [1]}), "handoff", {"Handoff": {"payload": {"x": [1]}, "target": "b"}}),
    (lambda: tool.ToolControl.done(1), "done", {"Done": 1}),
    (lambda: tool.ToolControl.done(None), "done", {"Done": None}),
    (lambda: tool.ToolControl.update({}), "update", {"Update": []}),
    (lambda: tool.ToolControl.update({"b": 1, "a": {"k": 2}}), "update", {"Update": [["b", 1], ["a", {"k": 2}]]}),
])
def test_tool_control_variants(make, kind, form):
    ctrl = make()
    assert ctrl.kind == kind
    assert ctrl.to_dict() == form
    assert repr(ctrl) == f'ToolControl(kind="{kind}")'


@pytest.mark.parametrize("make, kind, form", [
    (lambda: tool.ToolReturn.content("hi"), "content", {"Content": "hi"}),
    (lambda: tool.ToolReturn.content_and_artifact("x", None), "content_and_artifact",
     {"ContentAndArtifact": {"artifact": None, "content": "x"}}),
    (lambda: tool.ToolReturn.command(tool.ToolControl.done(1)), "command", {"Command": {"Done": 1}}),
    (lambda: tool.ToolReturn.command(tool.ToolControl.update({"k": True})), "command",
     {"Command": {"Update": [["k", True]]}}),
])
def test_tool_return_variants(make, kind, form):
    ret = make()
    assert ret.kind == kind
    assert ret.to_dict() == form
    assert repr(ret) == f'ToolReturn(kind="{kind}")'


def test_to_dict_hands_out_fresh_copies():
    ret = tool.ToolReturn.content({"a": [1]})
    first = ret.to_dict()
    first["Content"]["a"].append(2)
    assert ret.to_dict() == {"Content": {"a": [1]}}


def test_update_keeps_the_dict_order_of_dict_subclasses():
    class Ordered(dict):
        def items(self):  # a subclass override is not consulted
            raise AssertionError("not used")

    ctrl = tool.ToolControl.update(Ordered([("z", 1), ("a", 2)]))
    assert ctrl.to_dict() == {"Update": [["z", 1], ["a", 2]]}


@pytest.mark.parametrize("call, pattern", [
    (lambda: tool.ToolControl.handoff(1), "^argument 'target': "),
    (lambda: tool.ToolControl.update([("a", 1)]), "^argument 'updates': 'list' object cannot be converted to 'PyDict'$"),
    (lambda: tool.ToolControl.update(None), "^argument 'updates': "),
    (lambda: tool.ToolReturn.command({"Done": 1}), "^argument 'ctrl': 'dict' object cannot be converted to 'ToolControl'$"),
    (lambda: tool.ToolReturn.command(tool.ToolReturn.content(1)), "^argument 'ctrl': "),
    (lambda: tool.ToolControl.done(), "missing 1 required positional argument: 'value'"),
])
def test_variant_argument_errors(call, pattern):
    with pytest.raises(TypeError, match=pattern):
        call()


def test_update_refuses_non_str_keys_without_naming_the_argument():
    with pytest.raises(TypeError) as err:
        tool.ToolControl.update({1: "x"})
    assert str(err.value) == "'int' object cannot be converted to 'PyString'"


class Hooked(dict):
    """A dict value whose JSON encoding runs a hook (the encoder asks a subclass for its items)."""

    def __init__(self, hook):
        super().__init__(k=0)  # an empty dict is written without asking for its items
        self.hook = hook

    def items(self):
        self.hook()
        return super().items()


@pytest.mark.parametrize("change", [lambda d: d.__setitem__("new", 1), lambda d: d.pop("b")])
def test_update_refuses_a_dict_changed_while_walked(change):
    d = {}
    d["a"] = Hooked(lambda: change(d))
    d["b"] = 2
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        tool.ToolControl.update(d)


def test_update_stops_at_the_first_failing_value():
    with pytest.raises(TypeError, match="not JSON serializable"):
        tool.ToolControl.update({"a": 1, "b": object()})


def test_json_conversion_failures_propagate():
    with pytest.raises(TypeError, match="not JSON serializable"):
        tool.ToolReturn.content(object())
    with pytest.raises(RuntimeError):
        tool.ToolControl.done(float("nan"))
    with pytest.raises(TypeError, match="not JSON serializable"):
        tool.ToolControl.handoff("t", {1, 2})


def test_content_and_artifact_converts_content_first():
    seen = []
    with pytest.raises(TypeError, match="not JSON serializable"):
        tool.ToolReturn.content_and_artifact(object(), Hooked(lambda: seen.append("artifact")))
    assert seen == []
    ret = tool.ToolReturn.content_and_artifact(Hooked(lambda: seen.append("content")),
                                               Hooked(lambda: seen.append("artifact")))
    assert seen == ["content", "artifact"]
    assert ret.to_dict() == {"ContentAndArtifact": {"artifact": {"k": 0}, "content": {"k": 0}}}


# ---------------------------------------------------------------------------------------
# PermissionSpec


@pytest.mark.parametrize("kwargs, depends_on, grant, shown", [
    ({}, [], False, "PermissionSpec(depends_on=0, requires_explicit_grant=false)"),
    ({"depends_on": ["a", "b"]}, ["a", "b"], False, "PermissionSpec(depends_on=2, requires_explicit_grant=false)"),
    ({"depends_on": ("x",), "requires_explicit_grant": True}, ["x"], True,
     "PermissionSpec(depends_on=1, requires_explicit_grant=true)"),
])
def test_permission_spec(kwargs, depends_on, grant, shown):
    spec = tool.PermissionSpec(**kwargs)
    assert spec.depends_on == depends_on
    assert spec.requires_explicit_grant is grant
    assert repr(spec) == shown


def test_permission_spec_positional_and_copies():
    spec = tool.PermissionSpec(["a", "b"])
    got = spec.depends_on
    got.append("c")
    assert spec.depends_on == ["a", "b"]


@pytest.mark.parametrize("kwargs, pattern", [
    ({"depends_on": "ab"}, "^argument 'depends_on': Can't extract `str` to `Vec`$"),
    ({"depends_on": None}, "^argument 'depends_on': "),
    ({"depends_on": [1]}, "^argument 'depends_on': "),
    ({"requires_explicit_grant": 1}, "^argument 'requires_explicit_grant': 'int' object cannot be converted to 'PyBool'$"),
    ({"requires_explicit_grant": None}, "^argument 'requires_explicit_grant': "),
])
def test_permission_spec_argument_errors(kwargs, pattern):
    with pytest.raises(TypeError, match=pattern):
        tool.PermissionSpec(**kwargs)


# ---------------------------------------------------------------------------------------
# RichTool


def test_rich_tool_copies_its_descriptor():
    d = tool.ToolDescriptor("t1", 'sea"rch', "Search", schema=tool.ToolSchema({"type": "object"}))
    rich = tool.RichTool(d)
    assert repr(rich) == 'RichTool(id="t1", name="sea\\"rch")'
    copy = rich.descriptor()
    assert copy is not d
    assert (copy.id, copy.name, copy.description) == ("t1", 'sea"rch', "Search")
    assert copy.schema().to_dict() == {"type": "object"}


def test_rich_tool_invoke_rich_is_not_implemented():
    rich = tool.RichTool(tool.ToolDescriptor("t1", "search", "Search"))
    with pytest.raises(NotImplementedError) as err:
        rich.invoke_rich({})
    assert str(err.value) == (
        "RichTool.invoke_rich: register a guest tool factory and dispatch via guest.PyToolAdapter; a "
        "Python-facing RichTool callable interface lands in a follow-up.")
    with pytest.raises(NotImplementedError):
        rich.invoke_rich(object())
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        rich.invoke_rich()
    with pytest.raises(TypeError):
        rich.invoke_rich(1, 2)


def test_rich_tool_requires_a_descriptor():
    with pytest.raises(TypeError, match="^argument 'descriptor': 'dict' object cannot be converted to 'ToolDescriptor'$"):
        tool.RichTool({"id": "t1"})


# ---------------------------------------------------------------------------------------
# HandoffTool and handoff_tool


def test_handoff_tool_uses_the_callable_label():
    h = tool.HandoffTool(labelled_callable("billing"))
    assert h.default_target == "billing"
    assert repr(h) == 'HandoffTool(target="billing")'
    d = h.descriptor()
    assert (d.id, d.name, d.description) == ("handoff_billing", "handoff_to_billing",
                                             "Hand off control to the billing agent.")
    assert d.schema().to_dict() == {"properties": {"payload": {}, "target": {"type": "string"}}, "type": "object"}
    assert h.descriptor() is not d


def test_handoff_tool_function_returns_only_the_descriptor():
    d = tool.handoff_tool(labelled_callable("billing"))
    assert isinstance(d, tool.ToolDescriptor)
    assert d.description == "Hand off control to the billing agent."
    identity = tool.handoff_tool(_native.callable.Callable.identity())
    assert identity.name == "handoff_to_" + _native.callable.Callable.identity().label


def test_handoff_target_is_quoted_in_the_repr_only():
    h = tool.HandoffTool(labelled_callable('a "b"\t'))
    assert repr(h) == 'HandoffTool(target="a \\"b\\"\\t")'
    assert h.descriptor().name == 'handoff_to_a "b"\t'


@pytest.mark.parametrize("make", [tool.HandoffTool, tool.handoff_tool])
def test_handoff_requires_a_callable(make):
    with pytest.raises(TypeError, match="^argument 'target_agent': 'str' object cannot be converted to 'Callable'$"):
        make("billing")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'target_agent'"):
        make()


# ---------------------------------------------------------------------------------------
# ToolSet


def test_toolset_fresh_and_bad_version():
    ts = tool.ToolSet("ts", "1.0.0")
    assert len(ts) == 0
    assert ts.author is None
    assert ts.description == ""
    assert (ts.id, ts.version) == ("ts", "1.0.0")
    assert repr(ts) == 'ToolSet(id="ts", version="1.0.0", tools=0)'
    with pytest.raises(ValueError):
        tool.ToolSet("ts", "1.0")
    with pytest.raises(TypeError, match="^argument 'version': "):
        tool.ToolSet("ts", 1)
