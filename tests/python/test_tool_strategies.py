"""Streamed tool-call assembly, parsed calls, the ready-made tool strategies and the
strategy classes they hand out (ToolRef, ToolStrategyHandle)."""
import pytest

from kelvo_agents import _native
from kelvo_agents._native import errors, strategy, tool

AgentError = errors.AgentError
Callable = _native.callable.Callable


def openai_parser():
    return tool.ToolCallParser(tool.Provider.openai())


def anthropic_parser():
    return tool.ToolCallParser(tool.Provider.anthropic())


def openai_delta(index, id=None, name=None, arguments=None):
    item = {"index": index}
    if id is not None:
        item["id"] = id
    function = {}
    if name is not None:
        function["name"] = name
    if arguments is not None:
        function["arguments"] = arguments
    if function:
        item["function"] = function
    return {"tool_calls": [item]}


def calls_of(parser):
    return [(c.id, c.name, c.arguments_raw) for c in parser.finish()]


def descriptor(name, id=None):
    return tool.ToolDescriptor(id or f"id_{name}", name, f"{name} tool")


# ---------------------------------------------------------------------------------------
# ToolCallParser: OpenAI deltas


def test_openai_empty_stream_gives_no_calls():
    p = openai_parser()
    assert p.feed({"tool_calls": []}) is None
    assert p.finish() == []


def test_openai_pieces_accumulate_per_index():
    p = openai_parser()
    p.feed(openai_delta(0, id="call_1", name="get_", arguments='{"ci'))
    p.feed(openai_delta(0, name="weather", arguments='ty": "Oslo"}'))
    [call] = p.finish()
    assert (call.id, call.name, call.arguments_raw) == ("call_1", "get_weather", '{"city": "Oslo"}')
    assert call.arguments() == {"city": "Oslo"}


def test_openai_later_id_replaces_earlier_one():
    p = openai_parser()
    p.feed(openai_delta(0, id="a"))
    p.feed(openai_delta(0, id="b"))
    assert calls_of(p) == [("b", "", "")]


def test_calls_come_back_in_ascending_index_order():
    p = openai_parser()
    p.feed(openai_delta(2, id="late", name="two"))
    p.feed(openai_delta(0, id="early", name="zero"))
    p.feed({"tool_calls": [{"index": 1}, {"index": 2, "function": {"arguments": "[]"}}]})
    assert calls_of(p) == [("early", "zero", ""), ("", "", ""), ("late", "two", "[]")]


@pytest.mark.parametrize("delta, message", [
    ({}, "openai: missing tool_calls"),
    ([], "openai: missing tool_calls"),
    ({"tool_calls": {}}, "openai: missing tool_calls"),
    ({"tool_calls": [{"id": "x"}]}, "openai: tool_call missing index"),
    ({"tool_calls": [{"index": -1}]}, "openai: tool_call missing index"),
    ({"tool_calls": [{"index": 1.0}]}, "openai: tool_call missing index"),
    ({"tool_calls": [{"index": "0"}]}, "openai: tool_call missing index"),
    ({"tool_calls": ["x"]}, "openai: tool_call missing index"),
])
def test_openai_malformed_deltas(delta, message):
    p = openai_parser()
    with pytest.raises(AgentError) as err:
        p.feed(delta)
    assert type(err.value) is AgentError
    assert str(err.value) == f"tool invocation failed: {message}"


def test_failed_delta_keeps_what_was_applied_and_the_parser_open():
    p = openai_parser()
    p.feed(openai_delta(0, id="a", arguments="{"))
    with pytest.raises(AgentError):
        p.feed({"tool_calls": [{"index": 0, "function": {"arguments": "}"}}, {"id": "no index"}]})
    p.feed(openai_delta(1, id="b"))
    assert calls_of(p) == [("a", "", "{}"), ("b", "", "")]


# ---------------------------------------------------------------------------------------
# ToolCallParser: Anthropic deltas


def test_anthropic_tool_use_block_and_json_deltas():
    p = anthropic_parser()
    p.feed({"index": 1, "content_block": {"type": "tool_use", "id": "tu_1", "name": "search", "input": {}}})
    p.feed({"index": 1, "delta": {"type": "input_json_delta", "partial_json": '{"q": '}})
    p.feed({"index": 1, "delta": {"type": "input_json_delta", "partial_json": '"cats"}'}})
    p.feed({"index": 0, "delta": {"type": "text_delta", "text": "ignored"}})
    [first, second] = p.finish()
    assert (first.id, first.name, first.arguments_raw) == ("", "", "")
    assert (second.id, second.name) == ("tu_1", "search")
    assert second.arguments() == {"q": "cats"}


def test_anthropic_non_empty_input_sets_the_arguments():
    p = anthropic_parser()
    p.feed({"index": 0, "content_block": {"type": "tool_use", "id": "t", "name": "n", "input": {"b": 1, "a": 2}}})
    [call] = p.finish()
    assert call.arguments() == {"a": 2, "b": 1}


@pytest.mark.parametrize("delta", [{}, {"delta": {"type": "input_json_delta", "partial_json": "{}"}}, [], {"index": -3}])
def test_anthropic_delta_without_index(delta):
    p = anthropic_parser()
    with pytest.raises(AgentError, match="^tool invocation failed: anthropic: delta missing index$"):
        p.feed(delta)
    assert p.finish() == []


# ---------------------------------------------------------------------------------------
# ToolCallParser: states, arguments and access


@pytest.mark.parametrize("late_call", [
    lambda p: p.finish(),
    lambda p: p.feed({"tool_calls": []}),
    lambda p: p.feed(object()),  # refused before the delta is even converted
])
def test_finished_parser_refuses_everything(late_call):
    p = openai_parser()
    p.feed(openai_delta(0, id="a"))
    assert len(p.finish()) == 1
    with pytest.raises(ValueError, match="^ToolCallParser: parser already finished$"):
        late_call(p)


def test_unconvertible_delta_leaves_the_parser_unchanged():
    p = openai_parser()
    p.feed(openai_delta(0, id="a"))
    with pytest.raises(TypeError, match="not JSON serializable"):
        p.feed({"tool_calls": [{"index": 0, "id": object()}]})
    assert calls_of(p) == [("a", "", "")]


def test_re_entrant_use_is_refused_while_a_feed_is_running():
    p = openai_parser()
    seen = []

    class Hooked(dict):
        def items(self):  # the JSON encoder asks a dict subclass for its items
            try:
                p.feed({"tool_calls": []})
            except RuntimeError as err:
                seen.append(str(err))
            return super().items()

    p.feed({"tool_calls": [Hooked(index=0, id="x")]})
    assert seen == ["Already borrowed"]
    assert calls_of(p) == [("x", "", "")]


def test_parser_arguments_and_layout():
    assert repr(openai_parser()).startswith("<kelvo_agents._native.tool.ToolCallParser object at ")
    assert tool.ToolCallParser.feed.__text_signature__ == "($self, delta)"
    assert tool.ToolCallParser.finish.__text_signature__ == "($self)"
    with pytest.raises(TypeError, match="^argument 'provider': 'str' object cannot be converted to 'Provider'$"):
        tool.ToolCallParser("openai")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'provider'"):
        tool.ToolCallParser()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'delta'"):
        openai_parser().feed()


def test_parsers_are_independent():
    a, b = openai_parser(), openai_parser()
    a.feed(openai_delta(0, id="a"))
    assert b.finish() == []
    assert calls_of(a) == [("a", "", "")]


# ---------------------------------------------------------------------------------------
# ParsedToolCall


def single_call(arguments, id="c1", name="search"):
    p = openai_parser()
    p.feed(openai_delta(0, id=id, name=name, arguments=arguments))
    [call] = p.finish()
    return call


@pytest.mark.parametrize("raw, value", [
    ("", None),
    ("   \n\t", None),
    ("\u3000\u00a0", None),
    ("null", None),
    ("[1, 2.5, true]", [1, 2.5, True]),
    (' {"b": {"x": null}, "a": 1} ', {"a": 1, "b": {"x": None}}),
    ("18446744073709551615", 18446744073709551615),
])
def test_arguments_parse(raw, value):
    call = single_call(raw)
    assert call.arguments() == value
    assert call.arguments_raw == raw


@pytest.mark.parametrize("raw", ['{"a": 1', "{'a': 1}", "1 2", "\u00a0{}", "NaN"])
def test_arguments_parse_failures(raw):
    call = single_call(raw)
    with pytest.raises(AgentError) as err:
        call.arguments()
    assert str(err.value).startswith("tool invocation failed: tool args parse: ")
    assert " at line " in str(err.value) and " column " in str(err.value)
    assert call.arguments_raw == raw


def test_parsed_call_repr_and_layout():
    call = single_call("{}", id='i"d', name="a\tb")
    assert repr(call) == 'ParsedToolCall(id="i\\"d", name="a\\tb")'
    assert tool.ParsedToolCall.arguments.__text_signature__ == "($self)"
    with pytest.raises(AttributeError):
        call.id = "x"


# ---------------------------------------------------------------------------------------
# Tool strategies


@pytest.mark.parametrize("make", [
    lambda tools: tool.static_tool_strategy(tools),
    lambda tools: tool.keyword_tool_strategy(tools, {}),
])
@pytest.mark.parametrize("tools", [[], [descriptor("a")], (descriptor("a"), descriptor("b"), descriptor("a"))])
def test_strategies_return_handles(make, tools):
    handle = make(tools)
    assert type(handle) is strategy.ToolStrategyHandle
    assert repr(handle) == "ToolStrategyHandle"


def test_strategies_accept_any_sequence_and_keyword_arguments():
    class Seq:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i == 0:
                return descriptor("a")
            raise IndexError(i)

    assert repr(tool.static_tool_strategy(tools=Seq())) == "ToolStrategyHandle"
    assert repr(tool.keyword_tool_strategy(keywords={"a": ("x", "")}, tools=Seq())) == "ToolStrategyHandle"


@pytest.mark.parametrize("bad, pattern", [
    ("abc", "^argument 'tools': Can't extract `str` to `Vec`$"),
    (None, "^argument 'tools': "),
    ([descriptor("a"), {"name": "b"}], "^argument 'tools': 'dict' object cannot be converted to 'ToolDescriptor'$"),
    ([tool.ToolSchema({})], "^argument 'tools': 'ToolSchema' object cannot be converted to 'ToolDescriptor'$"),
])
def test_strategies_refuse_bad_tools(bad, pattern):
    with pytest.raises(TypeError, match=pattern):
        tool.static_tool_strategy(bad)
    with pytest.raises(TypeError, match=pattern):
        tool.keyword_tool_strategy(bad, {})


@pytest.mark.parametrize("keywords, pattern", [
    ([("a", ["x"])], "^argument 'keywords': 'list' object cannot be converted to 'PyDict'$"),
    (None, "^argument 'keywords': 'NoneType' object cannot be converted to 'PyDict'$"),
    ({"a": "weather"}, "^Can't extract `str` to `Vec`$"),
    ({"a": ["ok", 1]}, "^'int' object cannot be converted to 'PyString'$"),
    ({"a": None}, "^'NoneType' object cannot be converted to 'Sequence'$"),
])
def test_keyword_strategy_refuses_bad_keywords(keywords, pattern):
    with pytest.raises(TypeError, match=pattern):
        tool.keyword_tool_strategy([descriptor("a")], keywords)


def test_keyword_triggers_are_looked_up_by_name_not_id():
    # Only the value under a tool's name is converted: a broken entry under its id or under
    # a name no tool has is never read.
    d = descriptor("weather", id="w1")
    handle = tool.keyword_tool_strategy([d], {"w1": 5, "unknown": object(), "weather": ["Weather"]})
    assert repr(handle) == "ToolStrategyHandle"
    with pytest.raises(TypeError):
        tool.keyword_tool_strategy([d], {"weather": 5})


def test_keyword_lookup_errors_propagate():
    class BadKey(str):
        def __hash__(self):
            return hash("weather")

        def __eq__(self, other):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        tool.keyword_tool_strategy([descriptor("weather")], {BadKey("x"): ["a"]})


def test_strategy_functions_need_their_arguments():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'tools'"):
        tool.static_tool_strategy()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'keywords'"):
        tool.keyword_tool_strategy([])


# ---------------------------------------------------------------------------------------
# strategy.ToolRef and strategy.ToolStrategyHandle


def test_strategy_submodule_layout():
    assert _native.strategy is strategy
    names = strategy.__all__
    assert names.index("ToolRef") < names.index("ToolStrategyHandle")
    for name in ("ToolRef", "ToolStrategyHandle"):
        cls = getattr(strategy, name)
        assert cls.__module__ == "kelvo_agents._native.strategy"
        assert cls.__qualname__ == name
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert strategy.ToolRef.__text_signature__ == "(id, name, handle)"
    assert strategy.ToolRef.__doc__ == ""
    assert strategy.ToolStrategyHandle.__text_signature__ is None
    assert strategy.ToolStrategyHandle.__doc__ is None
    with pytest.raises(TypeError, match="^No constructor defined for ToolStrategyHandle$"):
        strategy.ToolStrategyHandle()


def test_tool_ref_fields_and_handle():
    target = Callable.identity()
    ref = strategy.ToolRef("t1", 'se"arch', target)
    assert (ref.id, ref.name) == ("t1", 'se"arch')
    assert repr(ref) == 'ToolRef(id="t1", name="se\\"arch")'
    handle = ref.handle
    assert type(handle) is Callable
    assert handle is not target
    assert handle is not ref.handle
    assert handle.label == target.label
    assert strategy.ToolRef(id="a", name="b", handle=target).name == "b"


def test_tool_ref_compares_by_identity():
    target = Callable.identity()
    a, b = strategy.ToolRef("t", "n", target), strategy.ToolRef("t", "n", target)
    assert a == a and a != b
    assert hash(a) == hash(a)  # the default object hash
    with pytest.raises(AttributeError):
        a.id = "x"


@pytest.mark.parametrize("args, pattern", [
    ((1, "n", Callable.identity()), "^argument 'id': "),
    (("i", None, Callable.identity()), "^argument 'name': "),
    (("i", "n", None), "^argument 'handle': 'NoneType' object cannot be converted to 'Callable'$"),
    (("i", "n", lambda v, c: v), "^argument 'handle': 'function' object cannot be converted to 'Callable'$"),
    (("i", "n"), "missing 1 required positional argument: 'handle'"),
])
def test_tool_ref_argument_errors(args, pattern):
    with pytest.raises(TypeError, match=pattern):
        strategy.ToolRef(*args)
