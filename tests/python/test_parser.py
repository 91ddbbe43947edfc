"""Output parsers, repair wrappers and the streaming partial-JSON parser."""
import asyncio

import pytest

from kelvo_agents._native import errors, guest, parser as prs

AgentError = errors.AgentError


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def test_submodule_layout():
    assert prs.__all__ == [
        "Parser", "RepairModel", "JsonParser", "JsonSchemaParser", "CommaListParser", "XmlParser", "YamlParser",
        "StreamingPartialJsonParser", "output_fixing_parser", "retry_with_error_parser", "enum_parser",
        "schema_parser", "repair_model_from_factory"]
    for cls in (prs.CommaListParser, prs.JsonParser, prs.XmlParser, prs.YamlParser, prs.StreamingPartialJsonParser):
        assert cls.__text_signature__ == "()"
        assert repr(cls()).startswith(f"<kelvo_agents._native.parser.{cls.__name__} object at ")
    assert prs.JsonSchemaParser.__text_signature__ == "(schema)"
    assert prs.JsonParser.to_parser.__doc__.endswith(
        "Lift into the unified `Parser` handle so it can be passed to\n`output_fixing_parser` / `retry_with_error_parser`.")
    assert prs.RepairModel.repair.__doc__.endswith("Invoke the repair model. Returns the corrected raw string.")
    for cls in (prs.Parser, prs.RepairModel):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()


@pytest.mark.asyncio
@pytest.mark.parametrize("make, raw, expected", [
    (prs.XmlParser, "<name>Alice</name><age> 30 </age>", {"age": "30", "name": "Alice"}),
    (prs.XmlParser, "<a><b>x</b></a>", {"a": "<b>x</b>"}),
    (prs.XmlParser, "<a>1</a><a>2</a>", {"a": "2"}),
    (prs.XmlParser, "<a></a>", {"a": ""}),
    (prs.JsonParser, "```json\n[1, 2]\n```", [1, 2]),
    (prs.JsonParser, "  [1, 2]  ", [1, 2]),
    (prs.JsonParser, "null", None),
    (prs.YamlParser, "# c\nname: Bob\ntime: 12:30\nnot a pair", {"name": "Bob", "time": "12:30"}),
    (prs.YamlParser, "a: 1", {"a": "1"}),
    (prs.CommaListParser, " a, ,b ,", ["a", "b"]),
    (prs.CommaListParser, "", []),
    (lambda: prs.JsonSchemaParser({"type": "integer"}), "-5", -5),
    (lambda: prs.JsonSchemaParser({"type": "number"}), '"x"', "x"),
    (lambda: prs.enum_parser(["Yes", "No"]), "  yes ", "Yes"),
    (lambda: prs.schema_parser({"type": "object"}), "[1]", [1]),
    (lambda: prs.CommaListParser().to_parser(), "x,y", ["x", "y"]),
])
async def test_parse(make, raw, expected):
    result = await make().parse(raw)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == sorted(expected)


@pytest.mark.asyncio
@pytest.mark.parametrize("make, raw, message", [
    (prs.XmlParser, "<a>x", "tool invocation failed: xml parse: no tags found"),
    (prs.JsonParser, "[1] extra", "tool invocation failed: json parse: trailing characters at line 1 column 5"),
    (prs.JsonParser, "", "tool invocation failed: json parse: EOF while parsing a value at line 1 column 0"),
    (prs.JsonParser, "```json [1]```", "tool invocation failed: json parse: EOF while parsing a value at line 1 column 0"),
    (prs.YamlParser, "# only", "tool invocation failed: yaml parse: no key/value pairs"),
    (lambda: prs.JsonSchemaParser({"type": "object", "required": ["a", "b"]}), '{"a": 1}',
     "tool invocation failed: missing required field 'b'"),
    (lambda: prs.JsonSchemaParser({"type": "integer"}), "1.0", "tool invocation failed: expected integer"),
    (lambda: prs.enum_parser(["Yes", "No"]), "maybe", 'tool invocation failed: "maybe" not one of ["Yes", "No"]'),
    (lambda: prs.enum_parser([]), "", 'tool invocation failed: "" not one of []'),
    (lambda: prs.schema_parser({}), "x", "tool invocation failed: schema parse: expected value at line 1 column 1"),
])
async def test_parse_failures(make, raw, message):
    with pytest.raises(AgentError) as e:
        await make().parse(raw)
    assert type(e.value) is AgentError
    assert str(e.value) == message


def test_format_instructions():
    assert prs.XmlParser().format_instructions() == "Wrap each field in matching XML tags, e.g. <name>Alice</name>."
    assert prs.JsonParser().to_parser().format_instructions() == "Respond with a single valid JSON value."
    assert prs.YamlParser().format_instructions() == "Reply with one key: value pair per line."
    assert prs.CommaListParser().to_parser().format_instructions() == "Reply with a comma-separated list of values."
    assert prs.enum_parser(["Yes", "No"]).format_instructions() == "Reply with exactly one of: Yes, No"
    assert prs.enum_parser([]).format_instructions() == "Reply with exactly one of: "
    schema_text = 'Respond with JSON matching this schema:\n```\n{\n  "type": "object"\n}\n```'
    assert prs.schema_parser({"type": "object"}).format_instructions() == schema_text
    schema = {"type": "object"}
    p = prs.JsonSchemaParser(schema)
    schema["type"] = "array"  # converted once, at construction
    assert p.format_instructions() == schema_text
    assert repr(p.to_parser()) == "Parser(handle)"


def test_argument_errors():
    with pytest.raises(TypeError, match="^argument 'variants': "):
        prs.enum_parser("Yes")
    with pytest.raises(TypeError, match="^argument 'raw': "):
        prs.JsonParser().parse(5)
    with pytest.raises(RuntimeError):
        prs.JsonParser().parse("1")  # no running event loop
    with pytest.raises(TypeError):
        prs.JsonSchemaParser({1, 2})


class Scripted:
    """Answers from a script, repeating its last entry; records every call."""

    def __init__(self, *answers):
        self.answers = answers
        self.calls = []

    def repair(self, original, hint):
        self.calls.append((original, hint))
        return self.answers[min(len(self.calls), len(self.answers)) - 1]


def repair_model(target, key="r"):
    guest.register_repair_model_factory(key, target)
    return prs.repair_model_from_factory(key)


BAD = "tool invocation failed: json parse: expected value at line 1 column 1"
FIX_HINT = ("Output below failed format instructions. Re-emit corrected output.\n\nFormat:\n"
            "Respond with a single valid JSON value.\n\nFailed output:\n{}")


@pytest.mark.asyncio
async def test_output_fixing_parser():
    model = Scripted("{}")
    p = prs.output_fixing_parser(prs.JsonParser().to_parser(), repair_model(model))
    assert repr(p) == "Parser(handle)"
    assert await p.parse("oops") == {}
    assert model.calls == [("oops", FIX_HINT.format("oops"))]
    model.calls.clear()
    assert await p.parse("[1]") == [1]
    assert model.calls == []
    assert p.format_instructions() == "Respond with a single valid JSON value."


@pytest.mark.asyncio
@pytest.mark.parametrize("limit, repairs", [(None, 3), (1, 1), (0, 1), (5, 5)])
async def test_a_repair_that_never_helps(limit, repairs):
    model = Scripted("still bad")
    kwargs = {} if limit is None else {"max_attempts": limit}
    p = prs.output_fixing_parser(prs.JsonParser().to_parser(), repair_model(model), **kwargs)
    with pytest.raises(AgentError) as e:
        await p.parse("oops")
    assert str(e.value) == BAD
    assert len(model.calls) == repairs
    # Every repair's answer is parsed, the last one included.
    assert [c[0] for c in model.calls] == ["oops"] + ["still bad"] * (repairs - 1)


@pytest.mark.asyncio
async def test_the_last_paid_repair_is_read():
    model = Scripted("bad", "worse", "[3]")
    p = prs.output_fixing_parser(prs.JsonParser().to_parser(), repair_model(model), max_attempts=3)
    assert await p.parse("oops") == [3]
    assert len(model.calls) == 3


@pytest.mark.asyncio
async def test_retry_with_error_parser():
    model = Scripted("[1, 2, 3]")
    p = prs.retry_with_error_parser(prs.JsonParser().to_parser(), repair_model(model), "List three colours")
    assert await p.parse("[1] extra") == [1, 2, 3]
    assert model.calls[0][1] == ("Original prompt:\nList three colours\n\nError on previous output:\n"
                                 "tool invocation failed: json parse: trailing characters at line 1 column 5"
                                 "\n\nReply again, conforming to the prompt.")
    # Wrappers nest; the outer one's instructions are the innermost parser's.
    nested = prs.retry_with_error_parser(prs.output_fixing_parser(prs.CommaListParser().to_parser(),
                                                                  repair_model(model)), repair_model(model), "p")
    assert nested.format_instructions() == "Reply with a comma-separated list of values."


@pytest.mark.asyncio
async def test_repair_model_protocol():
    made = []

    class Fresh:
        def __init__(self):
            made.append(self)

        async def repair(self, original, hint):
            await asyncio.sleep(0)
            return "[9]"

    class NoRepair:
        pass

    def factory():
        return Fresh()

    r = repair_model(factory)
    assert repr(r) == "RepairModel(handle)"
    assert await r.repair("a", "b") == "[9]"
    assert await r.repair("a", "b") == "[9]"
    assert len(made) == 2  # a callable target makes an instance per call

    class Raises:
        def repair(self, original, hint):
            raise ValueError("no")

    class Returns42:
        async def repair(self, original, hint):
            return 42

    p = prs.output_fixing_parser(prs.JsonParser().to_parser(), repair_model(Raises(), "raises"))
    with pytest.raises(AgentError, match="^internal: py repair: ValueError: no$"):
        await p.parse("oops")
    with pytest.raises(AgentError, match="^internal: py repair result: "):
        await repair_model(Returns42(), "42").repair("a", "b")
    # An object that neither has the method nor is callable fails inside the call step.
    with pytest.raises(AgentError, match="^internal: py repair: "):
        await repair_model(NoRepair(), "attr").repair("a", "b")


def test_wrapper_argument_errors():
    with pytest.raises(KeyError, match='\\("?parser:repair_model"?, "?nope"?\\)'):
        prs.repair_model_from_factory("nope")
    r = repair_model(Scripted("x"))
    with pytest.raises(TypeError, match="^argument 'inner': 'JsonParser' object cannot be converted to 'Parser'"):
        prs.output_fixing_parser(prs.JsonParser(), r)
    with pytest.raises(TypeError, match="^argument 'repair': "):
        prs.retry_with_error_parser(prs.JsonParser().to_parser(), object(), "p")
    with pytest.raises(OverflowError):
        prs.output_fixing_parser(prs.JsonParser().to_parser(), r, max_attempts=-1)


@pytest.mark.parametrize("chunks, answers", [
    (['{"a": 1', ', "b": 2}'], [{"a": 1}, {"a": 1, "b": 2}]),
    (['[{"a": 1'], [[{"a": 1}]]),
    (['{"a": [1, 2'], [{"a": [1, 2]}]),  # closed innermost first
    (['{"a": "tex'], [None]),
    (['[1, 2,'], [None]),
    (['{"n": 12'], [{"n": 12}]),
    (['{"a": 1}{"b":'], [{"a": 1}]),
    (['{"a": 1}{"b": 2}{"c"'], [None]),
    ([""], [None]),
    (['["a\\\\', '"'], [None, ["a\\"]]),  # an escaped backslash does not escape the quote
    (['{"k": "\u00e9', '"}'], [None, {"k": "\u00e9"}]),
])
def test_streaming_partial_json(chunks, answers):
    p = prs.StreamingPartialJsonParser()
    assert [p.feed(c) for c in chunks] == answers


def test_streaming_finish():
    p = prs.StreamingPartialJsonParser()
    p.feed('{"a": 1')
    p.feed(', "b": 2}')
    assert p.finish() == {"a": 1, "b": 2}
    for call in (lambda: p.feed("x"), p.finish):
        with pytest.raises(ValueError, match="^parser already finished$"):
            call()
    q = prs.StreamingPartialJsonParser()
    with pytest.raises(AgentError, match="^tool invocation failed: streaming json: no parseable content$"):
        q.finish()
    with pytest.raises(ValueError, match="^parser already finished$"):
        q.finish()
    with pytest.raises(TypeError, match="^argument 'chunk': "):
        prs.StreamingPartialJsonParser().feed(b"{}")
    # Every answer is a new object: changing one does not change the next.
    r = prs.StreamingPartialJsonParser()
    first = r.feed('{"a": [1]')
    first["a"].append(2)
    assert r.feed(" ") == {"a": [1]}
