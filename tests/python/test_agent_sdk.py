"""The agent_sdk submodule: the harness over the mock and over a Python backend, request and
settings intake, sessions, the event stream, the Python backend's protocol and its error
texts, and sandbox workspaces on a SandboxClient."""
import asyncio
import contextlib
import gc
import random

import pytest

from kelvo_agents import AgentError
from kelvo_agents._native import agent_sdk, guest, sandbox

pytestmark = pytest.mark.usefixtures("clean_guest_registry")

Harness = agent_sdk.AgentSdkHarness
NO_SANDBOX = "sandbox workspace requested but no SandboxHarness was configured"


def result(text="ok", **more):
    return {"type": "result", "subtype": "success", "result": text, "session_id": "py-session", "num_turns": 1, **more}


class Backend:
    """A Python agent-SDK backend that records what it is called with."""

    def __init__(self, items=None, session_items=None):
        self.items = items if items is not None else [result()]
        self.session_items = session_items if session_items is not None else [result("reply")]
        self.calls = []
        self.tokens = 0

    async def run(self, options, prompt):
        self.calls.append(("run", options, prompt))
        for item in self.items:
            yield item

    async def open_session(self, options):
        self.calls.append(("open_session", options))
        self.tokens += 1
        return f"tok-{self.tokens}"

    async def session_send(self, token, prompt):
        self.calls.append(("session_send", token, prompt))

    async def session_stream(self, token):
        for item in self.session_items:
            yield item

    async def session_interrupt(self, token):
        self.calls.append(("session_interrupt", token))

    async def session_set_mode(self, token, mode):
        self.calls.append(("session_set_mode", token, mode))

    async def session_set_model(self, token, model):
        self.calls.append(("session_set_model", token, model))

    async def session_close(self, token):
        self.calls.append(("session_close", token))


def python_harness(backend, spec=None, sandbox_client=None, key="py"):
    guest.register_agent_sdk_factory(key, backend)
    return Harness.from_python_backend(key, spec, sandbox_client)


async def recv_n(stream, n):
    return [await asyncio.wait_for(stream.recv(), 10) for _ in range(n)]


def kinds(events):
    return [e["kind"] for e in events]


# ---------------------------------------------------------------------------------------
# The submodule and its classes


def test_submodule_members_in_order():
    assert agent_sdk.__all__ == ["AgentSdkHarness", "AgentSdkSession", "AgentSdkEventStream", "invoke_tool"]
    for name in agent_sdk.__all__[:3]:
        cls = getattr(agent_sdk, name)
        assert cls.__module__ == "kelvo_agents._native.agent_sdk"
        assert cls.__doc__ is None
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls()


SIGNATURES = [
    (Harness.from_python_backend, "(backend_key, spec=None, sandbox=None)",
     "Build a harness driving the registered Python `agent_sdk` backend.\n\n"
     "When `sandbox` (a `SandboxClient`) is given and the spec enables\n`workspace`, each session/run gets a "
     "per-session isolated sandbox\nworkspace (Pattern C). The same client must back the Python\n"
     "`run_in_sandbox` tool so both share one sandbox registry."),
    (Harness.mock, "()", "Build a harness over the in-memory `MockBackend` (network-free)."),
    (Harness.live_count, "($self)", None),
    (Harness.events, "($self)", "Subscribe to the harness-wide event stream."),
    (Harness.run, "($self, request)", "Async: run a headless query to completion, resolving to the result\n"
                                      "dict. `request` is a prompt string or a config dict with `prompt`."),
    (Harness.session, "($self, spec=None)", "Async: open a stateful interactive session."),
    (Harness.sessions, "($self)", "List active interactive session ids."),
    (Harness.stop_session, "($self, id)", "Stop an interactive session by id."),
    (agent_sdk.AgentSdkSession.query, "($self, prompt)", "Send a prompt; the response streams onto `events()`."),
    (agent_sdk.AgentSdkSession.events, "($self)", "Subscribe to the event stream."),
    (agent_sdk.AgentSdkSession.set_permission_mode, "($self, mode)", None),
    (agent_sdk.AgentSdkSession.close, "($self)", None),
    (agent_sdk.AgentSdkEventStream.recv, "($self)", "Explicit `recv()` \u2192 dict, or `None` once the stream ends."),
    (agent_sdk.invoke_tool, "(key, args, ctx=None)", None),
]


@pytest.mark.parametrize("fn,sig,doc", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", None))
def test_signatures_and_docstrings(fn, sig, doc):
    assert fn.__text_signature__ == sig
    assert fn.__doc__ == doc


def test_the_mock_harness_needs_no_event_loop():
    h = Harness.mock()
    assert repr(h) == "AgentSdkHarness(backend=mock)"
    assert (h.backend_name, h.live_count(), h.sessions()) == ("mock", 0, [])
    assert hasattr(h.events(), "__aiter__")


# ---------------------------------------------------------------------------------------
# Building from a Python backend


def test_from_python_backend_reads_the_settings_before_the_registry():
    with pytest.raises(KeyError, match=r"no guest factory registered under \(agent_sdk, nope\)"):
        Harness.from_python_backend("nope")
    with pytest.raises(AgentError, match="^invalid value: integer `-1`, expected usize$"):
        Harness.from_python_backend("nope", {"max_concurrent_sessions": -1})


@pytest.mark.parametrize("spec,message", [
    (list(range(13)), "invalid type: integer `0`, expected a string"),
    (["a", None, None, "default", [], None, 1, 1, None, None, {}, {}, 0], "invalid length 13, expected fewer elements in array"),
    ("spec", 'invalid type: string "spec", expected struct AgentSdkHarnessSpec'),
    ({"workspace": {"backend": {"kind": "remote"}}}, "missing field `endpoint`"),
    ({"event_channel_capacity": 0}, "broadcast channel capacity cannot be zero"),
    ({"event_channel_capacity": 2 ** 63 + 1}, "broadcast channel capacity exceeded `usize::MAX / 2`"),
])
def test_settings_that_do_not_read(spec, message):
    guest.register_agent_sdk_factory("py", Backend())
    with pytest.raises(AgentError) as info:
        Harness.from_python_backend("py", spec)
    assert str(info.value) == message


def test_settings_that_read():
    h = python_harness(Backend(), {"default_model": "m", "unknown_key": {"any": 1}})
    assert repr(h) == "AgentSdkHarness(backend=python)" and h.backend_name == "python"
    python_harness(Backend(), ["mine", "m2"], key="positional")
    python_harness(Backend(), {"workspace": {"enabled": True}}, key="no-sandbox")


@pytest.mark.parametrize("call,needle", [
    (lambda: Harness.from_python_backend(5), "argument 'backend_key'"),
    (lambda: Harness.from_python_backend("py", sandbox=object()), "argument 'sandbox'"),
    (lambda: Harness.from_python_backend("py", {"x": {1, 2}}), "not JSON serializable"),
])
def test_from_python_backend_argument_errors(call, needle):
    guest.register_agent_sdk_factory("py", Backend())
    with pytest.raises(TypeError, match=needle):
        call()


@pytest.mark.asyncio
async def test_a_workspace_without_a_sandbox_client_fails_when_used():
    h = python_harness(Backend(), {"workspace": {"enabled": True}})
    for attempt in (lambda: h.run("p"), h.session):
        with pytest.raises(AgentError, match=f"^{NO_SANDBOX}$"):
            await attempt()
    assert h.live_count() == 0


# ---------------------------------------------------------------------------------------
# Request intake


@pytest.mark.parametrize("request_,message", [
    ({}, "invalid request: missing field `prompt`"),
    ({"model": "m"}, "invalid request: missing field `prompt`"),
    ([], "invalid request: invalid type: sequence, expected struct QueryRequest"),
    ({"prompt": 5}, "invalid request: invalid type: integer `5`, expected a string"),
    ({"prompt": "p", "permission_mode": "Plan"},
     "invalid request: unknown variant `Plan`, expected one of `default`, `acceptEdits`, `plan`, `bypassPermissions`"),
    ({"prompt": "p", "max_turns": -1}, "invalid request: invalid value: integer `-1`, expected u32"),
])
def test_run_requests_that_do_not_read_raise_at_the_call(request_, message):
    with pytest.raises(ValueError) as info:
        Harness.mock().run(request_)
    assert str(info.value) == message


@pytest.mark.parametrize("spec,message", [
    ("go", 'invalid type: string "go", expected struct SessionSpec'),
    ({"initial_prompt": 1}, "invalid type: integer `1`, expected a string"),
    ({"fork_session": None}, "invalid type: unit value, expected a boolean"),
])
def test_session_specs_that_do_not_read_raise_agent_error_at_the_call(spec, message):
    with pytest.raises(AgentError) as info:
        Harness.mock().session(spec)
    assert str(info.value) == message


@pytest.mark.asyncio
async def test_what_a_python_backend_receives():
    b = Backend()
    h = python_harness(b, {"default_setting_sources": ["user", "local"], "default_max_turns": 3})
    await h.run("bare prompt")
    await h.run({"prompt": "p", "model": "m", "env": {"TOKEN": "t"}, "max_cost_usd": 9, "temperature": 1})
    await h.session({"initial_prompt": None, "prompt": "ignored", "permission_mode": {"plan": {}}})
    assert b.calls[0] == ("run", {"max_turns": 3, "model": "claude-opus-4-8", "permission_mode": "bypassPermissions",
                                  "setting_sources": ["user", "local"]}, "bare prompt")
    # The environment travels to the backend: it is what the agent SDK runs with.
    assert b.calls[1] == ("run", {"env": {"TOKEN": "t"}, "max_turns": 3, "model": "m",
                                  "permission_mode": "bypassPermissions", "setting_sources": ["user", "local"]}, "p")
    assert list(b.calls[1][1]) == sorted(b.calls[1][1])
    assert b.calls[2] == ("open_session", {"max_turns": 3, "model": "claude-opus-4-8", "permission_mode": "plan",
                                           "setting_sources": ["user", "local"]})
    assert len(b.calls) == 3, "no initial prompt, no send"


@pytest.mark.asyncio
async def test_the_result_dict():
    out = await python_harness(Backend([{"type": "result", "subtype": "weird", "usage": {"output_tokens": 2}}])).run("p")
    assert out == {"is_error": False, "num_turns": 0, "subtype": "weird",
                   "usage": {"cache_creation_input_tokens": 0, "cache_read_input_tokens": 0, "input_tokens": 0,
                             "output_tokens": 2}}
    full = await Harness.mock().run({"prompt": "x"})
    assert list(full) == ["cost_usd", "duration_ms", "is_error", "num_turns", "result", "session_id", "subtype", "usage"]
    assert list(full["usage"]) == ["cache_creation_input_tokens", "cache_read_input_tokens", "input_tokens",
                                   "output_tokens"]
    assert full["cost_usd"] == 0.0 and full["result"] == "[mock] x"


@pytest.mark.asyncio
@pytest.mark.parametrize("items,message", [
    ([{"type": "assistant", "blocks": []}], "stream closed before result"),
    ([result(cost_usd=0.5), result()], "budget exhausted: money"),
])
async def test_run_failures_raise_agent_error(items, message):
    h = python_harness(Backend(items), {"default_max_cost_usd": 0.1})
    with pytest.raises(AgentError, match=f"^{message}$"):
        await h.run("p")


@pytest.mark.asyncio
async def test_a_spent_harness_refuses_a_run_under_a_ceiling():
    # A cost too large to count in micro-dollars, then one micro-dollar more.
    backend = Backend([result(cost_usd=1e300)])
    h = python_harness(backend)
    await h.run("huge")
    backend.items = [result(cost_usd=0.000001)]
    await h.run("one more")
    backend.items = [result()]
    with pytest.raises(AgentError, match="^budget exhausted: money$"):
        await h.run({"prompt": "p", "max_cost_usd": 1})


@pytest.mark.asyncio
async def test_a_missing_working_directory(tmp_path):
    h = Harness.mock()
    missing = tmp_path / "missing"
    with pytest.raises(AgentError, match=f"^workdir is missing or not a directory: {missing}$"):
        await h.run({"prompt": "p", "cwd": str(missing)})
    (tmp_path / "file").write_text("x")
    with pytest.raises(AgentError, match="workdir is missing"):
        await h.session({"cwd": str(tmp_path / "file")})
    await h.run({"prompt": "p", "cwd": str(tmp_path)})
    assert list(tmp_path.iterdir()) == [tmp_path / "file"], "the empty projection writes nothing"


# ---------------------------------------------------------------------------------------
# Sessions


@pytest.mark.asyncio
async def test_sessions_open_list_and_stop():
    h = Harness.mock()
    s = await h.session()
    t = await h.session(None)
    assert s.session_id.startswith("agent-sess-") and s.session_id != t.session_id
    assert repr(s) == f"AgentSdkSession(id={s.session_id})"
    assert h.sessions() == [s.session_id, t.session_id] and h.live_count() == 2
    await h.stop_session(s.session_id)
    assert h.sessions() == [t.session_id] and h.live_count() == 1
    for attempt in (lambda: h.stop_session(s.session_id), s.close):
        with pytest.raises(AgentError, match=f"^session not found: {s.session_id}$"):
            await attempt()
    assert h.live_count() == 1
    await t.close()
    assert (h.sessions(), h.live_count()) == ([], 0)
    with pytest.raises(TypeError, match="argument 'id'"):
        h.stop_session(5)


@pytest.mark.asyncio
async def test_the_session_quota():
    h = python_harness(Backend(), {"max_concurrent_sessions": 1})
    first = await h.session()
    with pytest.raises(AgentError, match=r"^session quota reached \(1\)$"):
        await h.session()
    assert h.live_count() == 1
    await first.close()
    await h.session()


@pytest.mark.asyncio
async def test_a_failed_initial_prompt_leaves_the_session_open():
    class Refusing(Backend):
        async def session_send(self, token, prompt):
            raise ValueError("busy")

    h = python_harness(Refusing())
    with pytest.raises(AgentError, match="^agent-sdk error: session_send await: ValueError: busy$"):
        await h.session({"initial_prompt": "hi"})
    assert h.live_count() == 1 and h.sessions() == ["tok-1"]
    await h.stop_session("tok-1")
    assert h.live_count() == 0


@pytest.mark.asyncio
async def test_queries_stream_onto_every_stream_of_the_harness():
    h = Harness.mock()
    s = await h.session()
    t = await h.session()
    stream = s.events()
    await t.query("to t")
    got = await recv_n(stream, 4)
    assert kinds(got) == ["system_init", "assistant_text_delta", "usage", "run_finished"]
    assert got[1]["text"] == "[mock] to t", "another session's events show on this stream"
    await h.run("headless")
    got = await recv_n(stream, 5)
    assert got[0]["kind"] == "run_started" and got[0]["model"] == "claude-opus-4-8"
    await s.set_permission_mode("not-a-mode")
    await s.set_model("m")
    await s.interrupt()
    with pytest.raises(TypeError, match="argument 'prompt'"):
        s.query(1)


@pytest.mark.asyncio
async def test_a_stream_made_later_sees_nothing_earlier_and_waits():
    h = Harness.mock()
    await h.run("before")
    stream = h.events()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.recv(), 0.05)
    await h.run("after")
    assert (await stream.recv())["kind"] == "run_started"


@pytest.mark.asyncio
async def test_a_small_channel_loses_the_oldest_events_silently():
    h = python_harness(Backend([{"type": "assistant", "blocks": [{"kind": "text", "text": str(i)}]} for i in range(40)]
                               + [result()]), {"event_channel_capacity": 3})  # rounded up to 4
    stream = h.events()
    await h.run("p")
    got = await recv_n(stream, 4)
    assert kinds(got) == ["assistant_text_delta", "assistant_text_delta", "usage", "run_finished"]
    assert [e.get("text") for e in got[:2]] == ["38", "39"]


@pytest.mark.asyncio
async def test_streams_end_once_harness_and_sessions_are_gone():
    h = Harness.mock()
    s = await h.session()
    stream = s.events()
    del h
    gc.collect()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.recv(), 0.05)
    await s.close()  # the session object still holds the harness
    del s
    gc.collect()
    assert await stream.recv() is None
    assert [e async for e in stream] == []
    for _ in range(2):
        with pytest.raises(StopAsyncIteration) as info:
            await stream.__anext__()
        assert str(info.value) == ""


@pytest.mark.asyncio
async def test_async_for_reads_the_events():
    h = Harness.mock()
    stream = h.events()
    await h.run("p")
    seen = []
    async for event in stream:
        seen.append(event["kind"])
        if event["kind"] == "run_finished":
            break
    assert seen == ["run_started", "system_init", "assistant_text_delta", "usage", "run_finished"]


# ---------------------------------------------------------------------------------------
# The Python backend's protocol and texts


@pytest.mark.asyncio
async def test_stream_items_become_events_or_are_skipped():
    items = [
        {"type": "system", "session_id": "s", "tools": ["Read"], "mcp_servers": ["fs"]},
        {"type": "user", "anything": [1]},
        ["not", "a", "message"],
        {"type": "assistant", "blocks": [{"kind": "text", "text": "lost"}, {"kind": "image"}]},
        {"type": "assistant", "blocks": [{"kind": "thinking", "text": "t"},
                                         {"kind": "tool_use", "id": "u", "name": "Read", "input": {"p": 1}},
                                         {"kind": "tool_result", "tool_use_id": "u", "content": [{}], "is_error": True}]},
        result(cost_usd=0.25, usage={"input_tokens": 10, "output_tokens": 5}),
    ]
    h = python_harness(Backend(items))
    stream = h.events()
    await h.run("p")
    got = await recv_n(stream, 7)
    assert kinds(got) == ["run_started", "system_init", "thinking_delta", "tool_use", "tool_result", "usage",
                          "run_finished"]
    assert got[1] == {"kind": "system_init", "mcp_servers": ["fs"], "session_id": "s", "tools": ["Read"]}
    assert got[3] == {"input": {"p": 1}, "kind": "tool_use", "name": "Read", "tool_use_id": "u"}
    assert got[4] == {"is_error": True, "kind": "tool_result", "tool_use_id": "u"}
    assert got[5] == {"cost_usd": 0.25, "input_tokens": 10, "kind": "usage", "output_tokens": 5}
    assert got[6] == {"kind": "run_finished", "reason": "completed", "result_text": "ok", "session_id": "py-session"}


class Broken(Backend):
    pass


async def run_coroutine(self, options, prompt):
    return [result()]


async def raising_generator(self, options, prompt):
    yield {"type": "assistant", "blocks": []}
    raise ValueError("inside")


async def unconvertible(self, options, prompt):
    yield {1, 2}
    yield result()


def plain_run(self, options, prompt):
    raise RuntimeError("no run today")


class StopHere(StopAsyncIteration):
    pass


async def stopping_generator(self, options, prompt):
    yield result("first")
    raise StopHere()


class HandIterator:
    """An async iterator written by hand, ending with a subclass of StopAsyncIteration."""

    def __init__(self, items):
        self.items = list(items)

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self.items:
            raise StopHere()
        return self.items.pop(0)


def hand_iterator(self, options, prompt):
    return HandIterator([result("by hand")])


@pytest.mark.asyncio
@pytest.mark.parametrize("run,message", [
    (run_coroutine, "agent-sdk error: run: AttributeError: 'coroutine' object has no attribute '__aiter__'"),
    (raising_generator, "agent-sdk error: stream: ValueError: inside"),
    (unconvertible, "agent-sdk error: normalize: TypeError: Object of type set is not JSON serializable"),
    (plain_run, "agent-sdk error: run: RuntimeError: no run today"),
    # An async generator cannot end itself by raising StopAsyncIteration: Python turns it into
    # a RuntimeError.
    (stopping_generator, "agent-sdk error: stream: RuntimeError: async generator raised StopAsyncIteration"),
    (hand_iterator, None),
])
async def test_run_protocol_failures(run, message):
    b = type("B", (Backend,), {"run": run})()
    h = python_harness(b)
    if message is None:
        assert (await h.run("p"))["result"] == "by hand"
        return
    with pytest.raises(AgentError) as info:
        await h.run("p")
    assert str(info.value) == message


def token_42(self, options):
    async def inner():
        return 42
    return inner()


def plain_token(self, options):
    return "tok"


def raising_open(self, options):
    raise LookupError("closed")


async def awaited_failure(self, options):
    raise KeyError("k")


class Awaitable:
    """An awaitable that is not a coroutine."""

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return "from-awaitable"


def awaitable_token(self, options):
    return Awaitable()


@pytest.mark.asyncio
@pytest.mark.parametrize("open_session,message", [
    (token_42, "agent-sdk error: session token: TypeError: 'int' object cannot be converted to 'PyString'"),
    (plain_token, "agent-sdk error: open_session await: CancelledError: "),
    (raising_open, "agent-sdk error: open_session: LookupError: closed"),
    (awaited_failure, "agent-sdk error: open_session await: KeyError: 'k'"),
    (awaitable_token, None),
])
async def test_open_session_protocol(open_session, message):
    h = python_harness(type("B", (Backend,), {"open_session": open_session})())
    if message is None:
        assert (await h.session()).session_id == "from-awaitable"
        return
    with pytest.raises(AgentError) as info:
        await h.session()
    assert str(info.value).startswith(message)
    assert h.live_count() == 0


@pytest.mark.asyncio
async def test_session_calls_pass_the_token():
    b = Backend()
    h = python_harness(b)
    s = await h.session()
    assert s.session_id == "tok-1"
    await s.query("q")
    await s.set_model("m2")
    await s.set_permission_mode("plan")
    await s.interrupt()
    await s.close()
    assert b.calls[1:] == [("session_send", "tok-1", "q"), ("session_set_model", "tok-1", "m2"),
                           ("session_set_mode", "tok-1", "plan"), ("session_interrupt", "tok-1"),
                           ("session_close", "tok-1")]


def none_send(self, token, prompt):
    return None


def raising_send(self, token, prompt):
    raise ValueError("nope")


@pytest.mark.asyncio
@pytest.mark.parametrize("send,message", [
    (none_send, "agent-sdk error: session_send await: CancelledError: "),
    (raising_send, "agent-sdk error: session_send: ValueError: nope"),
])
async def test_session_method_failures(send, message):
    h = python_harness(type("B", (Backend,), {"session_send": send})())
    s = await h.session()
    with pytest.raises(AgentError) as info:
        await s.query("q")
    assert str(info.value) == message


@pytest.mark.asyncio
async def test_a_failing_session_stream_ends_its_pump_silently():
    class Streamless(Backend):
        def session_stream(self, token):
            raise RuntimeError("no stream")

    h = python_harness(Streamless())
    s = await h.session()
    stream = h.events()
    await s.query("q")
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.recv(), 0.2)
    await s.close()


# ---------------------------------------------------------------------------------------
# Sandbox workspaces


class SandboxAware(Backend):
    """Looks at its sandbox workspace from inside a run or session, as a run_in_sandbox tool would."""

    def __init__(self, client):
        super().__init__()
        self.client = client
        self.seen = []

    async def run(self, options, prompt):
        self.calls.append(("run", options, prompt))
        box = self.client.attach(options["sandbox_workspace_id"])
        self.seen.append((await box.run("ls"))["stdout"])
        try:
            await box.read_file(".mcp.json")
        except RuntimeError as e:
            self.seen.append(str(e))
        yield result()


@pytest.mark.asyncio
async def test_a_run_works_in_a_sandbox_of_the_client():
    client = sandbox.SandboxClient.local_default()
    events = client.events()
    b = SandboxAware(client)
    h = python_harness(b, {"workspace": {"enabled": True, "profile": "rust_only"}}, client)
    await h.run({"prompt": "p", "disallowed_tools": ["Write"], "allowed_tools": ["mcp__kelvo__run_in_sandbox"]})
    options = b.calls[0][1]
    assert options["sandbox_workspace_id"].startswith("sbx-")
    assert options["disallowed_tools"] == ["Write", "Bash", "Edit"]
    assert options["allowed_tools"] == ["mcp__kelvo__run_in_sandbox"]
    assert b.seen == ["[mock:Bash] ran 2 bytes of code with 0 dependency/-ies",
                      "guest agent error: no such file: .mcp.json"], "the empty projection writes no file"
    assert client.live_count() == 0, "destroyed when the run ended"
    got = [await events.recv() for _ in range(4)]
    assert [e["kind"] for e in got] == ["created", "exec_started", "exec_ended", "destroyed"]
    assert got[0]["profile"] == "rust_only" and got[0]["id"] == options["sandbox_workspace_id"]


@pytest.mark.asyncio
async def test_a_session_keeps_its_sandbox_until_stopped():
    client = sandbox.SandboxClient.local_default()
    b = Backend()
    h = python_harness(b, {"workspace": {"enabled": True, "on_close": "snapshot"}}, client)
    events = client.events()
    s = await h.session()
    sandbox_id = b.calls[0][1]["sandbox_workspace_id"]
    assert client.attach(sandbox_id).id == sandbox_id and client.live_count() == 1
    await s.close()
    assert client.live_count() == 0
    with pytest.raises(RuntimeError, match="no such sandbox"):
        client.attach(sandbox_id)
    assert [e["kind"] for e in await recv_n(events, 2)] == ["created", "destroyed"]


@pytest.mark.asyncio
async def test_the_client_cap_refuses_a_workspace():
    client = sandbox.SandboxClient.local_default()
    for _ in range(64):
        await client.create(sandbox.SandboxProfile.PythonOnly)
    h = python_harness(Backend(), {"workspace": {"enabled": True}}, client)
    with pytest.raises(AgentError, match=r"^sandbox workspace error: budget violation: max concurrent sandboxes \(64\) reached$"):
        await h.session()
    assert h.live_count() == 0


@pytest.mark.asyncio
async def test_cancelling_a_run_releases_its_workspace():
    started = asyncio.Event()

    class Hanging(Backend):
        async def run(self, options, prompt):
            started.set()
            await asyncio.Event().wait()
            yield result()

    client = sandbox.SandboxClient.local_default()
    h = python_harness(Hanging(), {"workspace": {"enabled": True}}, client)
    task = asyncio.ensure_future(h.run("p"))
    await asyncio.wait_for(started.wait(), 10)
    assert client.live_count() == 1
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(500):
        if client.live_count() == 0:
            break
        await asyncio.sleep(0.01)
    assert client.live_count() == 0


@pytest.mark.asyncio
async def test_cancelling_a_session_opening_gives_back_its_place_and_workspace():
    started = asyncio.Event()

    class SlowOpen(Backend):
        async def open_session(self, options):
            started.set()
            await asyncio.Event().wait()

    client = sandbox.SandboxClient.local_default()
    h = python_harness(SlowOpen(), {"workspace": {"enabled": True}, "max_concurrent_sessions": 1}, client)
    task = asyncio.ensure_future(h.session())
    await asyncio.wait_for(started.wait(), 10)
    assert h.live_count() == 1
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(500):
        if client.live_count() == 0 and h.live_count() == 0:
            break
        await asyncio.sleep(0.01)
    assert (client.live_count(), h.live_count()) == (0, 0)


class Ledger(Backend):
    """A backend that knows which of the sessions it opened are still open."""

    def __init__(self):
        super().__init__()
        self.live = set()
        self.opened = 0
        self.closed = 0

    async def open_session(self, options):
        await asyncio.sleep(0)  # a cancellation may land inside the opening too
        self.opened += 1
        token = f"tok-{self.opened}"
        self.live.add(token)
        return token

    async def session_close(self, token):
        self.live.discard(token)
        self.closed += 1


async def settle(done, seconds=10):
    for _ in range(int(seconds / 0.01)):
        if done():
            return True
        await asyncio.sleep(0.01)
    return done()


@pytest.mark.asyncio
async def test_a_session_the_backend_opened_is_listed_or_closed_however_its_opening_is_cancelled():
    rng = random.Random(4)
    backend = Ledger()
    h = python_harness(backend, {"max_concurrent_sessions": 100000})
    for i in range(1000):
        if i % 2:
            task = asyncio.ensure_future(h.session())
            for _ in range(rng.randrange(6)):
                await asyncio.sleep(0)
            if rng.random() < 0.5:
                await asyncio.sleep(rng.random() * 0.0003)
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
        else:
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(h.session(), rng.random() * 0.0003)
    # Whatever was opened is either listed by the harness or (for an opening whose caller
    # went away) closed by it soon after.
    assert await settle(lambda: backend.live == set(h.sessions())), backend.live - set(h.sessions())
    for sid in h.sessions():
        await h.stop_session(sid)
    assert h.live_count() == 0 and h.sessions() == []
    assert backend.live == set() and backend.closed == backend.opened
