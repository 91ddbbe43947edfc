"""The guest registry, its builders and the guest tool adapter."""
import asyncio

import pytest

from kelvo_agents._native import agent_sdk, guest, tool

KINDS = ["persona", "skill", "parser", "scorer", "memory", "embedder", "callable", "retriever", "loader",
         "splitter", "kv_cache", "long_store", "tracer", "conversation_agent", "diarizer", "vad", "phonemizer",
         "journal", "repair_model", "persona_reconciler", "inference_client", "ann_index", "agent_sdk"]


pytestmark = pytest.mark.usefixtures("clean_guest_registry")


def descriptor(key="t"):
    return tool.ToolDescriptor(key, key, f"{key} tool")


def test_submodule_layout():
    assert guest.__all__[:7] == ["GuestHandle", "GuestInstruction", "GuestMemoryStrategy", "GuestSkillStrategy",
                                 "GuestPersona", "GuestMemoryStore", "GuestEmbedder"]
    assert guest.__all__[7:9] == ["register_tool_factory", "register_strategy_factory"]
    assert guest.__all__[9:9 + len(KINDS)] == [f"register_{k}_factory" for k in KINDS]
    assert guest.__all__[9 + len(KINDS):] == [
        "list_factories", "clear_factories", "build_guest_toolset", "build_guest_instruction_strategy",
        "build_guest_memory_strategy", "build_guest_skill_strategy", "build_guest_persona",
        "build_guest_memory_store", "build_guest_embedder",
        # Added by the harness extras once the guest submodule exists.
        "register_loop_strategy_factory", "register_termination_factory"]
    assert guest.GuestHandle.__doc__.startswith("Shared handle returned to Python after registration.")


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_registers_under_its_name(kind):
    h = getattr(guest, f"register_{kind}_factory")("k", None)
    assert repr(h) == f"GuestHandle(kind={kind}, key=k)"
    assert guest.list_factories(kind) == ["k"]


def test_strategy_kinds_and_replacement():
    h = guest.register_strategy_factory("instruction", "main", object())
    assert repr(h) == "GuestHandle(kind=strategy:instruction, key=main)"
    assert guest.list_factories("instruction") == []
    assert guest.list_factories("strategy:instruction") == ["main"]
    guest.register_strategy_factory("instruction", "main", object())
    assert guest.list_factories("strategy:instruction") == ["main"]
    guest.register_strategy_factory("instruction", "Main", object())
    assert sorted(guest.list_factories("strategy:instruction")) == ["Main", "main"]


def test_clear_counts_both_maps():
    assert guest.clear_factories() == 0
    guest.register_tool_factory("t", object(), descriptor())
    guest.register_memory_factory("m", object())
    assert guest.clear_factories() == 3
    assert guest.list_factories("tool") == []


def test_argument_errors():
    with pytest.raises(TypeError, match="^argument 'key': "):
        guest.register_memory_factory(1, None)
    with pytest.raises(TypeError, match="^argument 'descriptor': "):
        guest.register_tool_factory("t", None, {"id": "x"})
    assert guest.list_factories("tool") == []


@pytest.mark.parametrize("builder,register,text", [
    (guest.build_guest_instruction_strategy, lambda k: guest.register_persona_factory(k, 1),
     "no instruction strategy registered with key {}"),
    (guest.build_guest_skill_strategy, lambda k: guest.register_skill_factory(k, 1),
     "no skill strategy registered with key {}"),
    (guest.build_guest_memory_strategy, lambda k: guest.register_memory_factory(k, 1),
     "no memory strategy registered with key {}"),
    (guest.build_guest_persona, lambda k: None, "no persona registered with key {}"),
    (guest.build_guest_memory_store, lambda k: guest.register_strategy_factory("memory", k, 1),
     "no memory store registered with key {}"),
    (guest.build_guest_embedder, lambda k: None, "no embedder registered with key {}"),
])
def test_builders_look_up_exactly_their_kind(builder, register, text):
    register("k")
    with pytest.raises(KeyError) as info:
        builder("k")
    assert info.value.args == (text.format("k"),)


def test_built_handles_survive_clearing():
    guest.register_embedder_factory("small", object())
    e = guest.build_guest_embedder("small")
    assert repr(e) == "GuestEmbedder(key=small)" and e.key == "small"
    guest.register_strategy_factory("skill", "s", object())
    assert repr(guest.build_guest_skill_strategy("s")) == "GuestSkillStrategy(key=s)"
    guest.clear_factories()
    assert e.key == "small"
    with pytest.raises(KeyError):
        guest.build_guest_embedder("small")


def test_build_guest_toolset():
    guest.register_tool_factory("a", object(), descriptor("a"))
    guest.register_tool_factory("b", object(), descriptor("b"))
    guest.register_tool_factory("plain", object())
    ts = guest.build_guest_toolset("ts", "1.2.3", ["b", "a", "b"])
    assert len(ts) == 3 and ts.version == "1.2.3" and ts.author is None
    assert repr(ts) == 'ToolSet(id="ts", version="1.2.3", tools=3)'
    assert len(guest.build_guest_toolset("ts", "1.0.0")) == 2
    assert len(guest.build_guest_toolset("ts", "1.0.0", [])) == 0
    with pytest.raises(KeyError, match="no guest tool registered with key plain"):
        guest.build_guest_toolset("ts", "1.0.0", ["a", "plain"])
    with pytest.raises(ValueError):
        guest.build_guest_toolset("ts", "1.0", ["nope"])
    with pytest.raises(TypeError, match="^argument 'keys': "):
        guest.build_guest_toolset("ts", "1.0.0", "a")


class Echo:
    def invoke(self, args, ctx):
        return {"args": args, "ctx": ctx}


class AsyncEcho:
    async def invoke(self, args, ctx):
        await asyncio.sleep(0)
        if args == "boom":
            raise ValueError("m")
        return [args, asyncio.current_task() is not None]


@pytest.mark.asyncio
async def test_invoke_tool_passes_json_args_and_the_default_context():
    guest.register_tool_factory("echo", Echo(), descriptor("echo"))
    out = await agent_sdk.invoke_tool("echo", (1, {2: "x"}), ctx={"ignored": True})
    assert out["args"] == [1, {"2": "x"}]
    assert out["ctx"] == {"tool_call_id": "agent-sdk", "trace": [], "tokens_remaining": 1000000,
                          "time_ms_remaining": 3600000, "iterations_remaining": 1000}
    assert list(out["ctx"])[0] == "iterations_remaining"  # dicts cross as JSON with sorted keys


@pytest.mark.asyncio
async def test_invoke_tool_awaits_coroutines_and_reports_failures():
    guest.register_tool_factory("a", AsyncEcho(), descriptor("a"))
    assert await agent_sdk.invoke_tool("a", "hi") == ["hi", True]
    with pytest.raises(guest_agent_error(), match="^tool invocation failed: guest tool await: ValueError: m$"):
        await agent_sdk.invoke_tool("a", "boom")
    guest.register_tool_factory("f", lambda: (lambda: None), descriptor("f"))
    with pytest.raises(guest_agent_error(), match="^tool invocation failed: guest tool: AttributeError: "):
        await agent_sdk.invoke_tool("f", 1)
    guest.register_tool_factory("s", type("S", (), {"invoke": lambda self, a, c: {1, 2}})(), descriptor("s"))
    with pytest.raises(guest_agent_error(), match="^tool invocation failed: guest tool result: TypeError: "):
        await agent_sdk.invoke_tool("s", 1)


def test_invoke_tool_key_errors_at_the_call():
    guest.register_tool_factory("plain", Echo())
    with pytest.raises(KeyError, match="no kelvo tool registered with key plain"):
        agent_sdk.invoke_tool("plain", 1)


def guest_agent_error():
    from kelvo_agents._native import errors
    return errors.AgentError
