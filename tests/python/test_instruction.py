"""Prompt templates, few-shot templates with their selectors, and instruction strategies."""
import asyncio

import pytest

from kelvo_agents._native import errors, guest, instruction as ins

ChatPromptTemplate, ChatPromptTemplateBuilder, Example = ins.ChatPromptTemplate, ins.ChatPromptTemplateBuilder, ins.Example
FewShotChatTemplate, MessageTemplate, StringTemplate = ins.FewShotChatTemplate, ins.MessageTemplate, ins.StringTemplate
RenderedInstructions, RenderedMessage = ins.RenderedInstructions, ins.RenderedMessage

AgentError = errors.AgentError


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def flat(messages):
    return [(m.role, m.content) for m in messages]


def test_submodule_layout():
    assert ins.__all__ == [
        "RenderedInstructions", "RenderedMessage", "StringTemplate", "MessageTemplate", "ChatPromptTemplate",
        "ChatPromptTemplateBuilder", "Example", "ExampleSelector", "FewShotChatTemplate", "InstructionStrategy",
        "TaskStrategy", "BehaviorStrategy", "length_based_selector", "semantic_similarity_selector",
        "instruction_strategy_from_factory", "task_static", "behavior_static", "task_from_factory",
        "behavior_from_factory", "MessagesPlaceholder"]
    assert ins.MessagesPlaceholder is MessageTemplate
    assert StringTemplate.__module__ == "kelvo_agents._native.instruction"
    assert StringTemplate.__text_signature__ == "(text)"
    assert Example.__text_signature__ == "(vars=None, estimated_tokens=0, query_text=...)"
    assert ins.task_static.__text_signature__ == "(text)"
    assert StringTemplate.render.__text_signature__ == "($self, vars)"
    assert ChatPromptTemplateBuilder.__doc__.endswith("Builder factory pattern: `builder().system(...).user(...).build()`.")


@pytest.mark.parametrize("text, vars, out", [
    ("Hi {name}!", {"name": "Ada"}, "Hi Ada!"),
    ("Hi {name}!", {}, "Hi {name}!"),
    ("Hi {name}!", {"name": 3}, "Hi 3!"),
    ("Hi {name}!", {"name": None}, "Hi null!"),
    ("Hi {name}!", {"name": True}, "Hi true!"),
    ("Hi {name}!", {"name": [1, 2]}, "Hi [1,2]!"),
    ("Hi {name}!", {"name": {"b": 1, "a": 2}}, 'Hi {"a":2,"b":1}!'),
    ("Hi {name}!", {"name": 1.0}, "Hi 1.0!"),
    ("{ name }", {"name": "x"}, "{ name }"),
    ("{{name}}", {"name": "x"}, "{x}"),
    ("{a}{a}", {"a": "x"}, "xx"),
    ("{1}", {1: "x"}, "x"),
    ("{true}", {True: "t"}, "t"),
    # One pass over the original text: inserted values are never expanded again.
    ("{a}{b}", {"a": "{b}", "b": "x"}, "{b}x"),
    ("{b}{a}", {"b": "{a}", "a": "x"}, "{a}x"),
])
def test_string_template_render(text, vars, out):
    assert StringTemplate(text).render(vars) == out


def test_string_template_errors_and_repr():
    with pytest.raises(TypeError, match="^argument 'text': "):
        StringTemplate(1)
    with pytest.raises(TypeError, match="^argument 'vars': 'list' object cannot be converted to 'PyDict'"):
        StringTemplate("x").render([])
    with pytest.raises(TypeError):
        StringTemplate("x").render({"a": {1, 2}})  # json.dumps refuses a set
    with pytest.raises(RuntimeError):
        StringTemplate("x").render({"a": float("nan")})

    class Sub(dict):
        pass

    assert StringTemplate("{a}").render(Sub(a="b")) == "b"
    assert repr(StringTemplate('say "hi"\n')) == 'StringTemplate("say \\"hi\\"\\n")'


def test_five_message_chat_example():
    t = ChatPromptTemplate.from_messages([
        MessageTemplate.system("You are {role}"),
        ins.MessagesPlaceholder.placeholder("history"),
        MessageTemplate.user("{q}"),
    ]).with_partial("role", "terse")
    out = t.render({"q": "hi", "history": [{"role": "assistant", "content": "earlier {q}"}, "x", {"role": "robot"}]})
    assert [type(m) for m in out] == [RenderedMessage] * 5
    assert flat(out) == [("system", "You are terse"), ("assistant", "earlier {q}"), ("user", ""), ("user", ""),
                         ("user", "hi")]
    assert [m.to_dict() for m in out][0] == {"role": "system", "content": "You are terse"}
    assert list(out[0].to_dict()) == ["role", "content"]


def test_partials_and_placeholders():
    t = ChatPromptTemplate.from_messages((MessageTemplate.system("{who}"), MessageTemplate.placeholder("h")))
    bound = t.with_partial("who", "partial").with_partial("h", [{"role": "tool", "content": "t"}])
    assert repr(t) == repr(bound) == "ChatPromptTemplate(messages=2)"
    assert flat(t.render({})) == [("system", "{who}")]  # with_partial left it unchanged
    assert flat(bound.render({})) == [("system", "partial"), ("tool", "t")]
    assert flat(bound.render({"who": "call"})) == [("system", "call"), ("tool", "t")]
    for absent in (None, "text", {"role": "tool"}):
        assert flat(bound.render({"h": absent})) == [("system", "partial")]
    assert ChatPromptTemplate.from_messages([]).render({}) == []
    assert ChatPromptTemplate().render({}) == []


@pytest.mark.parametrize("arg, message", [
    ("ab", "^argument 'messages': Can't extract `str` to `Vec`"),
    (5, "^argument 'messages': "),
    ([MessageTemplate.user("x"), 3], "^argument 'messages': 'int' object cannot be converted to 'MessageTemplate'"),
])
def test_from_messages_refuses(arg, message):
    with pytest.raises(TypeError, match=message):
        ChatPromptTemplate.from_messages(arg)


def test_message_values():
    assert RenderedMessage("System", "x").role == "user"
    assert repr(RenderedMessage("tool", "h\u00e9llo")) == "RenderedMessage(role=tool, chars=5)"
    assert repr(MessageTemplate.placeholder("h")) == 'MessageTemplate(placeholder, key="h")'
    assert repr(MessageTemplate.user('a"b')) == 'MessageTemplate(user, "a\\"b")'
    assert repr(MessageTemplate.assistant("a")) == 'MessageTemplate(assistant, "a")'
    for make in (MessageTemplate, ins.MessagesPlaceholder):
        with pytest.raises(TypeError, match="No constructor defined for MessageTemplate"):
            make()
    r = RenderedInstructions("ab\u00e7", 3)
    assert (r.system_prompt, r.estimated_tokens) == ("ab\u00e7", 3)
    assert repr(r) == "RenderedInstructions(estimated_tokens=3, chars=3)"
    with pytest.raises(OverflowError):
        RenderedInstructions("x", -1)


def test_builder():
    b = ChatPromptTemplateBuilder()
    assert b.system("s {x}") is None
    assert b.placeholder("p") is None
    assert b.user("u") is None
    assert b.assistant("a") is None
    assert b.partial("x", 1) is None
    t = b.build()
    assert repr(b.build()) == "ChatPromptTemplate(messages=0)"
    assert flat(t.render({"p": [{"content": "c"}]})) == [("system", "s 1"), ("user", "c"), ("user", "u"),
                                                         ("assistant", "a")]


def test_example_values():
    e = Example()
    assert (e.vars, e.estimated_tokens, e.query_text) == ({}, 0, "")
    assert repr(e) == 'Example(query="", estimated_tokens=0)'
    e = Example(vars={"b": 1, "a": 2}, estimated_tokens=7, query_text="q")
    assert list(e.vars) == ["a", "b"]
    e.vars["c"] = 3
    assert e.vars == {"a": 2, "b": 1}
    with pytest.raises(TypeError, match="^argument 'vars': "):
        Example(vars=[1])
    with pytest.raises(OverflowError):
        Example(estimated_tokens=2**32)
    with pytest.raises(OverflowError):
        ins.length_based_selector([], -1)
    with pytest.raises(TypeError, match="^argument 'examples': Can't extract"):
        ins.length_based_selector("ab", 1)
    with pytest.raises(TypeError, match="^argument 'examples': 'int' object cannot be converted to 'Example'"):
        ins.length_based_selector([1], 1)
    assert repr(ins.length_based_selector([], 1)) == "ExampleSelector(handle)"


def few_shot(selector):
    example = ChatPromptTemplate.from_messages([MessageTemplate.user("{in} {extra}"), MessageTemplate.assistant("{out}")])
    formatter = ChatPromptTemplate.from_messages([MessageTemplate.system("sys"), MessageTemplate.user("{question}")])
    return FewShotChatTemplate(formatter, selector, example)


@pytest.mark.asyncio
@pytest.mark.parametrize("estimates, max_tokens, picked", [
    ([3, 4, 1], 7, 2),
    ([3, 4, 1], 2, 0),
    ([0, 0, 1], 0, 2),
    ([2**32 - 1, 1], 2**32 - 1, 1),  # the running total does not wrap around
])
async def test_length_based_selection(estimates, max_tokens, picked):
    examples = [Example(vars={"in": f"i{n}", "out": f"o{n}"}, estimated_tokens=t) for n, t in enumerate(estimates)]
    out = await few_shot(ins.length_based_selector(examples, max_tokens)).render({"question": "q", "extra": "E"})
    assert len(out) == 2 * picked + 2
    # Example messages first, each rendered with its own variables only (extra stays).
    assert out[:2 * picked] == [m for n in range(picked) for m in (
        {"role": "user", "content": f"i{n} {{extra}}"}, {"role": "assistant", "content": f"o{n}"})]
    assert out[-2:] == [{"role": "system", "content": "sys"}, {"role": "user", "content": "q"}]
    assert [list(d) for d in out] == [["role", "content"]] * len(out)


class TableEmbedder:
    table = {"q": [1.0, 0.0], "same": [2.0, 0.0], "near": [1.0, 1.0], "twin": [1.0, 1.0], "far": [0.0, 1.0],
             "short": [1.0]}

    def __init__(self):
        self.calls = []

    def embed(self, text):
        self.calls.append(text)
        return self.table[text]


class AsyncTableEmbedder(TableEmbedder):
    async def embed(self, text):
        await asyncio.sleep(0)
        return super().embed(text)


@pytest.mark.asyncio
@pytest.mark.parametrize("embedder_class", [TableEmbedder, AsyncTableEmbedder])
@pytest.mark.parametrize("top_k, picked", [
    (0, []),
    (2, ["same", "near"]),
    (10, ["same", "near", "twin", "far", "short"]),  # ties keep stored order; other lengths score 0
])
async def test_semantic_selection(embedder_class, top_k, picked):
    embedder = embedder_class()
    guest.register_embedder_factory("table", embedder)
    names = ["far", "near", "short", "same", "twin"]
    examples = [Example(vars={"in": n, "out": "-"}, query_text=n) for n in names]
    t = few_shot(ins.semantic_similarity_selector(examples, "table", "question", top_k))
    out = await t.render({"question": "q", "extra": ""})
    assert [m["content"].split()[0] for m in out[:-2:2]] == picked
    assert embedder.calls == ["q"] + names
    embedder.calls.clear()
    await t.render({"question": "q"})
    assert embedder.calls == ["q"] + names  # nothing is cached between renders


@pytest.mark.asyncio
async def test_semantic_selection_with_a_native_embedder():
    from kelvo_agents._native import embed
    names = ["apples and pears", "the stock market", "pears and apples"]
    examples = [Example(vars={"in": n, "out": "-", "extra": ""}, query_text=n) for n in names]
    t = few_shot(ins.semantic_similarity_selector(examples, embed.mock_embedder(32), "question", 1))
    out = await t.render({"question": "the stock market", "extra": ""})
    assert [m["content"] for m in out[:-2:2]] == ["the stock market "]  # the example asked about the same text


@pytest.mark.asyncio
async def test_semantic_selection_failures():
    guest.register_embedder_factory("table", TableEmbedder())
    t = few_shot(ins.semantic_similarity_selector([Example(query_text="unknown")], "table", "question", 1))
    pending = t.render({"other": 1})  # the variable is checked when awaited, not when called
    with pytest.raises(AgentError, match="^internal: missing var 'question'$"):
        await pending
    with pytest.raises(AgentError, match="^internal: py embedder: KeyError: 'unknown'$"):
        await t.render({"question": "q"})

    class Broken:
        async def embed(self, text):
            raise ValueError("down")

    guest.register_embedder_factory("broken", Broken())
    t = few_shot(ins.semantic_similarity_selector([], "broken", "question", 1))
    with pytest.raises(AgentError, match="^internal: await: ValueError: down$"):
        await t.render({"question": "q"})
    with pytest.raises(TypeError):
        t.render(5)
    with pytest.raises(KeyError, match='no guest factory registered under \\("embedder", "nope"\\)'):
        ins.semantic_similarity_selector([], "nope", "q", 1)
    # A non-key embedder of the wrong type is refused without the argument prefix.
    for wrong, name in [(5, "int"), (ins.Example(), "Example"), (None, "NoneType")]:
        with pytest.raises(TypeError) as info:
            ins.semantic_similarity_selector([], wrong, "q", 1)
        assert str(info.value) == f"'{name}' object cannot be converted to 'Embedder'"
    with pytest.raises(OverflowError):
        ins.semantic_similarity_selector([], "table", "q", -1)
    with pytest.raises(TypeError, match="^argument 'selector': "):
        FewShotChatTemplate(ChatPromptTemplate(), 1, ChatPromptTemplate())
    assert repr(t) == "FewShotChatTemplate"


def test_strategy_handles():
    assert repr(ins.task_static("Be brief")) == "TaskStrategy(handle)"
    assert repr(ins.behavior_static("Be kind")) == "BehaviorStrategy(handle)"
    for cls in (ins.TaskStrategy, ins.BehaviorStrategy, ins.InstructionStrategy, ins.ExampleSelector):
        with pytest.raises(TypeError, match=f"No constructor defined for {cls.__name__}"):
            cls()
    with pytest.raises(TypeError, match="^argument 'text': "):
        ins.task_static(1)
    with pytest.raises(KeyError, match='\\("?instruction"?, "?none"?\\)'):
        ins.instruction_strategy_from_factory("none")
    with pytest.raises(KeyError, match='\\("?strategy:task"?, "?none"?\\)'):
        ins.task_from_factory("none")


@pytest.mark.asyncio
async def test_static_strategies_resolve_to_their_text():
    assert await ins._resolve(ins.task_static("Be brief"), 100) == "Be brief"
    assert await ins._resolve(ins.behavior_static("Be kind"), 0) == "Be kind"


class Recorder:
    def __init__(self, result):
        self.result = result
        self.seen = []

    def resolve(self, ctx, budget):
        self.seen.append((ctx, budget))
        return self.result

    def render(self, ctx, budget):
        return self.resolve(ctx, budget)


@pytest.mark.asyncio
async def test_python_task_strategy_protocol():
    r = Recorder("task text")
    guest.register_strategy_factory("task", "t", r)
    handle = ins.task_from_factory("t")
    assert await ins._resolve(handle, 42, user="hello") == "task text"
    ctx, budget = r.seen[0]
    assert budget == {"remaining": 42}
    assert ctx == {"agent_id": "agent-test", "turn": {"user": "hello", "history": []}}
    await ins._resolve(handle, 1, team_id="team-1", org_id="org-1")
    assert r.seen[1][0]["team_id"] == "team-1" and r.seen[1][0]["org_id"] == "org-1"
    # The handle keeps its target after the registry is emptied.
    guest.clear_factories()
    assert await ins._resolve(handle, 1) == "task text"


@pytest.mark.asyncio
async def test_python_strategy_instances_and_failures():
    made = []

    def factory():
        made.append(1)
        return Recorder("made")

    guest.register_strategy_factory("behavior", "f", factory)
    h = ins.behavior_from_factory("f")
    assert await ins._resolve(h, 1) == "made"
    assert await ins._resolve(h, 1) == "made"
    assert len(made) == 2  # a callable target is called once per resolve

    class AsyncBad:
        async def resolve(self, ctx, budget):
            raise ValueError("x")

    class Raises:
        def resolve(self, ctx, budget):
            raise RuntimeError("boom")

    cases = [
        ("task", AsyncBad(), "^internal: await: ValueError: x$"),
        ("task", Raises(), "^internal: task resolve: RuntimeError: boom$"),
        ("task", Recorder(5), "^internal: task resolve result: TypeError: 'int' object cannot be converted to 'PyString'$"),
        ("behavior", Recorder(None), "^internal: behavior resolve result: TypeError: 'NoneType' object cannot be"),
        ("task", 3, "^internal: task resolve: AttributeError: 'int' object has no attribute 'resolve'$"),
    ]
    for kind, target, message in cases:
        guest.register_strategy_factory(kind, "k", target)
        handle = ins.task_from_factory("k") if kind == "task" else ins.behavior_from_factory("k")
        with pytest.raises(AgentError, match=message):
            await ins._resolve(handle, 1)

    class AsyncGood:
        async def resolve(self, ctx, budget):
            await asyncio.sleep(0)
            return f"async {budget['remaining']}"

    guest.register_strategy_factory("task", "a", AsyncGood())
    assert await ins._resolve(ins.task_from_factory("a"), 9) == "async 9"


@pytest.mark.asyncio
async def test_python_instruction_strategy_results():
    guest.register_strategy_factory("instruction", "both", Recorder({"system_prompt": "first"}))
    r = await ins._resolve(ins.instruction_strategy_from_factory("both"), 1)
    assert (r.system_prompt, r.estimated_tokens) == ("first", 0)

    cases = [
        (RenderedInstructions("S", 12), ("S", 12)),
        ({"system_prompt": "S", "estimated_tokens": 7, "other": 1}, ("S", 7)),
    ]
    for result, expected in cases:
        guest.register_strategy_factory("instruction", "k", Recorder(result))
        r = await ins._resolve(ins.instruction_strategy_from_factory("k"), 1)
        assert (r.system_prompt, r.estimated_tokens) == expected

    failures = [
        ({}, "^internal: instruction render result: KeyError: \"missing 'system_prompt'\"$"),
        ({"system_prompt": "S", "estimated_tokens": -1}, "^internal: instruction render result: OverflowError"),
        (5, "^internal: instruction render result: TypeError: 'int' object cannot be converted to 'PyDict'$"),
    ]
    for result, message in failures:
        guest.register_strategy_factory("instruction", "k", Recorder(result))
        with pytest.raises(AgentError, match=message):
            await ins._resolve(ins.instruction_strategy_from_factory("k"), 1)

    class AsyncRender:
        async def render(self, ctx, budget):
            return {"system_prompt": "async", "estimated_tokens": budget["remaining"]}

    guest.register_strategy_factory("instruction", "a", AsyncRender())
    r = await ins._resolve(ins.instruction_strategy_from_factory("a"), 5)
    assert (r.system_prompt, r.estimated_tokens) == ("async", 5)
