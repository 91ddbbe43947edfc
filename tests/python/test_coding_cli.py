"""The coding_cli submodule: the harness, headless runs of fake vendor programs put on PATH,
event streams, and interactive sessions under a private tmux server."""
import asyncio
import json
import os
import pathlib
import random
import re
import subprocess

import pytest

from kelvo_agents._native import coding_cli

H = coding_cli.CodingCliHarness
RUN_TIMEOUT = 30  # a guard against a hang, not a speed limit


@pytest.fixture
def fake_bin(tmp_path, monkeypatch):
    """A folder of fake programs first on PATH; returns add(name, body)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def add(name, body):
        path = bin_dir / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)
        return path

    return add


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.fixture
def tmux(tmp_path, monkeypatch):
    """A tmux server of the test's own, killed afterwards."""
    sockets = tmp_path / "tmux"
    sockets.mkdir()
    monkeypatch.setenv("TMUX_TMPDIR", str(sockets))
    monkeypatch.delenv("TMUX", raising=False)
    monkeypatch.setenv("TERM", "xterm-256color")
    yield
    subprocess.run(["tmux", "kill-server"], capture_output=True)


def has_tmux_session(name):
    return subprocess.run(["tmux", "has-session", "-t", name], capture_output=True).returncode == 0


def lines_program(lines, stderr=()):
    """A shell body printing each of `lines` (bytes or text) on stdout, then `stderr`."""
    out = []
    for line in lines:
        data = line if isinstance(line, bytes) else line.encode()
        out.append("printf '%b\\n' '" + "".join(f"\\0{b:o}" for b in data) + "'")
    for line in stderr:
        out.append(f"echo '{line}' >&2")
    return "\n".join(out) + "\n"


async def run(harness, request):
    return await asyncio.wait_for(harness.run_headless(request), RUN_TIMEOUT)


async def drain(stream, quiet=0.3):
    """Every event that arrives within `quiet` seconds of the last one."""
    out = []
    while True:
        try:
            event = await asyncio.wait_for(stream.recv(), quiet)
        except asyncio.TimeoutError:
            return out
        if event is None:
            return out
        out.append(event)


def req(vendor, workdir, **more):
    return {"vendor": vendor, "workdir": str(workdir), **more}


# ---- The classes ---------------------------------------------------------------------------

def test_the_three_classes_have_no_constructor():
    for cls in (coding_cli.CodingCliHarness, coding_cli.CodingCliEventStream, coding_cli.InteractiveSession):
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
        assert cls.__module__ == "kelvo_agents._native.coding_cli"
        assert cls.__doc__ is None
    assert coding_cli.__all__ == ["CodingCliHarness", "CodingCliEventStream", "InteractiveSession"]


@pytest.mark.parametrize("method,signature,doc", [
    (H.local_default, "()", "Build a harness with the in-memory store, default vendors, and\n"
                            "the local isolator. Use this for headless host execution."),
    (H.vendors, "($self)", "List the wired-up vendor kinds as strings."),
    (H.events, "($self)", "Subscribe to the harness's normalized event stream."),
    (H.run_headless, "($self, request)", "Async: run a headless request and resolve to a result dict."),
    (H.start_interactive, "($self, request)",
     "Async: kick off an interactive session, returning an\n`InteractiveSession` handle."),
    (H.sessions, "($self)", "List currently-active interactive sessions as dicts."),
    (H.stop_session, "($self, id)", "Stop an interactive session by id."),
    (H.cancel, "($self)", "Cooperative cancel for any in-flight headless run."),
    (coding_cli.CodingCliEventStream.recv, "($self)", "Async `recv()` → dict, or `None` once the stream closes."),
    (coding_cli.InteractiveSession.send_keys, "($self, data)",
     "Send bytes (typed keystrokes / paste) to the tmux-wrapped CLI."),
    (coding_cli.InteractiveSession.resize, "($self, cols, rows)", "Resize the PTY window."),
    (coding_cli.InteractiveSession.read, "($self)", "Await the next PTY chunk as `bytes`, or `None` once exited."),
    (coding_cli.InteractiveSession.stop, "($self)", "Tear down the tmux session and remove it from the registry."),
], ids=lambda v: getattr(v, "__name__", None))
def test_methods_publish_their_signatures_and_docstrings(method, signature, doc):
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


def test_local_default_lists_the_three_vendors_in_its_repr():
    h = H.local_default()  # no event loop needed
    names = h.vendors()
    assert sorted(names) == ["antigravity", "claude", "codex"]
    assert repr(h) == "CodingCliHarness(vendors=[" + ", ".join(f'"{n}"' for n in names) + "])"
    assert h.sessions() == []
    assert h.cancel() is None


# ---- Request intake and errors -----------------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("request_,message", [
    ({}, "invalid CliRequest: missing field `vendor`"),
    ({"vendor": "claude"}, "invalid CliRequest: missing field `workdir`"),
    ({"vendor": "other", "workdir": "/"}, "invalid CliRequest: invalid type: unit variant, expected newtype variant"),
    ({"vendor": "claude", "workdir": "/", "mode": "Interactive"},
     "invalid CliRequest: unknown variant `Interactive`, expected `headless` or `interactive`"),
    ({"vendor": "claude", "workdir": "/", "prompt": None}, "invalid CliRequest: invalid type: unit value, expected a string"),
    (["claude", "headless", "p"], "invalid CliRequest: invalid length 3, expected struct CliRequest with 11 elements"),
])
async def test_requests_that_do_not_read_are_refused_at_the_call(request_, message):
    h = H.local_default()
    for method in (h.run_headless, h.start_interactive):
        with pytest.raises(ValueError) as e:
            method(request_)
        assert str(e.value) == message


@pytest.mark.asyncio
async def test_objects_json_cannot_write_raise_what_json_raises():
    with pytest.raises(TypeError, match="not JSON serializable"):
        H.local_default().run_headless({"vendor": "claude", "workdir": "/", "metadata": {"s": {1, 2}}})


@pytest.mark.asyncio
@pytest.mark.parametrize("change,message", [
    ({"mode": "interactive"},
     "invalid request: run() drives headless mode only; use start_interactive() for interactive runs"),
    ({"mode": "interactive", "workdir": "/kelvo/missing"}, "workdir is missing or not a directory: /kelvo/missing"),
    ({"vendor": "cursor"}, "unknown vendor: cursor"),
    ({"vendor": {"other": "mytool"}}, "unknown vendor: mytool"),
    ({"isolation": {"kind": "docker", "image": "python:3"}},
     'docker error: no isolator of this harness runs containers; the request for image "python:3" was not run on the host'),
])
async def test_harness_errors_are_runtime_errors_when_awaited(workdir, change, message):
    h = H.local_default()
    stream = h.events()
    pending = h.run_headless({**req("claude", workdir), **change})
    with pytest.raises(RuntimeError) as e:
        await pending
    assert str(e.value) == message
    assert await drain(stream, 0.1) == []
    assert list(workdir.iterdir()) == []


# ---- Headless runs of each vendor's program ---------------------------------------------------

CLAUDE_LINES = [
    '{"type":"system","subtype":"init","tools":[{"name":"Read","description":"reads"},"bad"],'
    '"mcp_servers":[{"name":"fs","status":"connected"}]}',
    '{"type":"system","subtype":"init","tools":[{"name":"Read","description":"reads"}],"mcp_servers":[]}',
    '{"type":"system","subtype":"api_retry","attempt":2,"delay_ms":750,"error":"overloaded"}',
    '{"type":"stream_event","event":{"delta":{"text":"Hel"}}}',
    '{"type":"stream_event","event":{"type":"message_stop"}}',
    '{"type":"tool_use","id":"t1","name":"Read","input":{"path":"a.txt"}}',
    '{"type":"tool_result","tool_use_id":"t1","content":"text of a"}',
    '{"type":"assistant","message":{"content":[]}}',
    '{"type":"stream_event","delta":{"text":"lo"}}',
    'not json',
    '{"type":"result","result":"Hello!","is_error":false}',
]
CLAUDE_EVENTS = [
    {"kind": "system_init", "mcp_servers": [{"name": "fs", "status": "connected"}], "plugins": [], "tools": []},
    {"kind": "system_init", "mcp_servers": [], "plugins": [], "tools": [{"description": "reads", "name": "Read"}]},
    {"attempt": 2, "delay_ms": 750, "kind": "api_retry", "reason": "overloaded"},
    {"kind": "assistant_text_delta", "text": "Hel"},
    {"kind": "raw_vendor_event", "payload": {"event": {"type": "message_stop"}, "type": "stream_event"}, "vendor": "claude"},
    {"input": {"path": "a.txt"}, "kind": "tool_call_started", "name": "Read", "tool_call_id": "t1"},
    {"error": None, "kind": "tool_call_finished", "output": "text of a", "tool_call_id": "t1"},
    {"kind": "raw_vendor_event", "payload": {"message": {"content": []}, "type": "assistant"}, "vendor": "claude"},
    {"kind": "assistant_text_delta", "text": "lo"},
    {"kind": "note", "message": "parse error: malformed json: expected ident at line 1 column 2"},
    {"kind": "run_finished", "reason": "completed", "result_text": "Hello!"},
]
CODEX_LINES = [
    "Thinking about it...",
    '{"type":"message","content":"Hel"}',
    '{"type":"tool_call","id":"c1","name":"shell","arguments":{"cmd":"ls"}}',
    '{"type":"tool_result","tool_call_id":"c1","output":{"stdout":"a.txt"}}',
    '{"type":"usage","input_tokens":120,"output_tokens":30,"cost_usd":0.004}',
    '[1, 2]',
    '{"type":"assistant","text":"lo"}',
    '{"type":"done","result":"Hello!"}',
]
CODEX_EVENTS = [
    {"kind": "assistant_text_delta", "text": "Thinking about it...\n"},
    {"kind": "assistant_text_delta", "text": "Hel"},
    {"input": {"cmd": "ls"}, "kind": "tool_call_started", "name": "shell", "tool_call_id": "c1"},
    {"error": None, "kind": "tool_call_finished", "output": {"stdout": "a.txt"}, "tool_call_id": "c1"},
    {"cost_usd": 0.004, "input_tokens": 120, "kind": "usage", "output_tokens": 30},
    {"kind": "raw_vendor_event", "payload": [1, 2], "vendor": "codex"},
    {"kind": "assistant_text_delta", "text": "lo"},
    {"kind": "run_finished", "reason": "completed", "result_text": "Hello!"},
]
ANTIGRAVITY_LINES = [
    '{"type":"init","model":"m"}',
    '{"type":"message","delta":{"text":"Hel"}}',
    '{"type":"tool_use","id":"u1","name":"read_file","args":{"path":"a.txt"}}',
    '{"type":"tool_result","tool_use_id":"u1","output":"text","error":"truncated"}',
    '{"type":"usage","stats":{"input_tokens":10,"output_tokens":20}}',
    '{"type":"message","text":"lo"}',
    '{}',
    '{"type":"result","response":"Hello!"}',
]
ANTIGRAVITY_EVENTS = [
    {"kind": "system_init", "mcp_servers": [], "plugins": [], "tools": []},
    {"kind": "assistant_text_delta", "text": "Hel"},
    {"input": {"path": "a.txt"}, "kind": "tool_call_started", "name": "read_file", "tool_call_id": "u1"},
    {"error": "truncated", "kind": "tool_call_finished", "output": "text", "tool_call_id": "u1"},
    {"cost_usd": None, "input_tokens": 10, "kind": "usage", "output_tokens": 20},
    {"kind": "assistant_text_delta", "text": "lo"},
    {"kind": "raw_vendor_event", "payload": {}, "vendor": "antigravity"},
    {"kind": "run_finished", "reason": "completed", "result_text": "Hello!"},
]


@pytest.mark.asyncio
@pytest.mark.parametrize("vendor,program,lines,expected,usage", [
    ("claude", "claude", CLAUDE_LINES, CLAUDE_EVENTS, {"cost_usd": None, "input_tokens": 0, "output_tokens": 0}),
    ("codex", "codex", CODEX_LINES, CODEX_EVENTS, {"cost_usd": 0.004, "input_tokens": 120, "output_tokens": 30}),
    ("antigravity", "agy", ANTIGRAVITY_LINES, ANTIGRAVITY_EVENTS,
     {"cost_usd": None, "input_tokens": 10, "output_tokens": 20}),
])
async def test_every_output_line_of_each_vendor_maps_to_events(fake_bin, workdir, vendor, program, lines, expected,
                                                                usage):
    fake_bin(program, lines_program(lines))
    h = H.local_default()
    stream = h.events()
    result = await run(h, req(vendor, workdir, prompt="say hello"))
    events = await drain(stream)
    started, *middle, closing = events
    assert started == {"kind": "run_started", "model": None, "run_id": result["run_id"], "session_id": None,
                       "vendor": vendor}
    assert list(started) == ["kind", "model", "run_id", "session_id", "vendor"]
    assert middle == expected
    assert closing == {"kind": "run_finished", "reason": "completed", "result_text": "Hello!"}
    assert result["final_text"] == "Hello!"
    assert result["usage"] == usage
    assert result["finish_reason"] == "completed"
    assert result["exit_code"] == 0
    assert [c["tool_call_id"] for c in result["tool_calls"]] == [e["tool_call_id"] for e in expected
                                                                 if e["kind"] == "tool_call_started"]


@pytest.mark.asyncio
async def test_the_result_dict_and_its_key_order(fake_bin, workdir):
    fake_bin("claude", lines_program(['{"type":"tool_use","id":"t1","name":"Read"}']) + "exit 3\n")
    result = await run(H.local_default(), req("claude", workdir))
    assert list(result) == ["ended_at", "exit_code", "final_text", "finish_reason", "run_id", "started_at",
                            "tool_calls", "usage", "vendor"]
    assert "structured_output" not in result
    assert result["exit_code"] == 3
    assert result["finish_reason"] == "process_error"
    assert re.fullmatch(r"cli-run-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", result["run_id"])
    for stamp in (result["started_at"], result["ended_at"]):
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z", stamp)
    [call] = result["tool_calls"]
    assert list(call) == ["error", "finished_at", "input", "name", "output", "started_at", "tool_call_id"]
    assert call["error"] == "tool call did not finish" and call["output"] is None and call["input"] is None
    assert list(result["usage"]) == ["cost_usd", "input_tokens", "output_tokens"]


@pytest.mark.asyncio
async def test_a_stdout_line_that_is_not_utf8_counts_as_empty_text(fake_bin, workdir):
    fake_bin("claude", lines_program([
        '{"type":"stream_event","event":{"delta":{"text":"before "}}}',
        b"\xff",
        '{"type":"stream_event","event":{"delta":{"text":"after"}}}',
    ]))
    h = H.local_default()
    stream = h.events()
    result = await run(h, req("claude", workdir))
    kinds = [e["kind"] for e in await drain(stream)]
    assert kinds == ["run_started", "assistant_text_delta", "assistant_text_delta", "run_finished"]
    assert result["final_text"] == "before after"
    assert result["finish_reason"] == "completed"


@pytest.mark.asyncio
async def test_error_output_becomes_notes(fake_bin, workdir):
    fake_bin("codex", "echo 'oops  ' >&2\nprintf '\\377 bytes\\n' >&2\necho done\n")
    h = H.local_default()
    stream = h.events()
    await run(h, req("codex", workdir))
    notes = []
    for _ in range(50):  # the notes come from their own task, possibly after the end
        notes += [e["message"] for e in await drain(stream, 0.1) if e["kind"] == "note"]
        if len(notes) >= 2:
            break
    assert sorted(notes) == ["stderr: oops", "stderr: \ufffd bytes"]


@pytest.mark.asyncio
async def test_a_cancelled_awaitable_kills_its_cli(fake_bin, workdir, tmp_path):
    pid_file = tmp_path / "pid"
    fake_bin("claude", f"echo $$ > {pid_file}\nexec sleep 30\n")
    task = asyncio.ensure_future(H.local_default().run_headless(req("claude", workdir)))
    for _ in range(500):
        if pid_file.exists() and pid_file.read_text().endswith("\n"):
            break
        await asyncio.sleep(0.01)
    pid = int(pid_file.read_text())
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    for _ in range(500):
        try:
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):  # gone, or going while it was read
            break
        if state == "Z":
            break
        await asyncio.sleep(0.01)
    else:
        pytest.fail(f"the CLI (pid {pid}) still runs after its run was cancelled")


@pytest.mark.asyncio
async def test_cancel_ends_the_running_run_and_every_later_one(fake_bin, workdir, tmp_path):
    go = tmp_path / "go"
    fake_bin("claude", lines_program(['{"type":"stream_event","event":{"delta":{"text":"a"}}}'])
             + f"while [ ! -e {go} ]; do sleep 0.02; done\n"
             + lines_program(['{"type":"stream_event","event":{"delta":{"text":"b"}}}']) + "exec sleep 30\n")
    h = H.local_default()
    stream = h.events()
    running = asyncio.ensure_future(h.run_headless(req("claude", workdir)))
    while True:
        event = await asyncio.wait_for(stream.recv(), RUN_TIMEOUT)
        if event["kind"] == "assistant_text_delta":
            break
    h.cancel()
    go.write_text("")
    first = await asyncio.wait_for(running, RUN_TIMEOUT)
    assert (first["finish_reason"], first["final_text"], first["exit_code"]) == ("cancelled", "a", -1)
    later = await run(h, req("claude", workdir))
    assert (later["finish_reason"], later["final_text"]) == ("cancelled", "")
    fake_bin("codex", "echo ok\n")
    assert (await run(h, req("codex", workdir)))["finish_reason"] == "cancelled"
    fresh = await run(H.local_default(), req("codex", workdir))  # only a new harness runs again
    assert (fresh["finish_reason"], fresh["final_text"]) == ("completed", "ok\n")


# ---- Event streams ----------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_streams_see_what_was_sent_after_they_were_made_and_end_after_the_harness(fake_bin, workdir):
    fake_bin("codex", "echo hi\n")
    h = H.local_default()
    a, b = h.events(), h.events()
    await run(h, req("codex", workdir))
    late = h.events()
    first = await drain(a)
    assert [e["kind"] for e in first] == ["run_started", "assistant_text_delta", "run_finished"]
    assert await drain(b) == first
    del h
    assert await asyncio.wait_for(late.recv(), 5) is None
    assert await asyncio.wait_for(late.recv(), 5) is None


@pytest.mark.asyncio
async def test_a_stream_that_falls_behind_loses_the_oldest_events_silently(fake_bin, workdir):
    fake_bin("codex", "i=0; while [ $i -lt 600 ]; do echo \"line $i\"; i=$((i+1)); done\n")
    h = H.local_default()
    stream = h.events()
    await run(h, req("codex", workdir))
    events = await drain(stream)
    assert len(events) == 512
    assert events[0] == {"kind": "assistant_text_delta", "text": f"line {602 - 512 - 1}\n"}
    assert events[-1]["kind"] == "run_finished"


# ---- Interactive sessions -------------------------------------------------------------------

INTERACTIVE_CLAUDE = 'echo "claude ready $*"\nwhile read line; do echo "got:$line"; done\n'


async def read_until(session, want, limit=15):
    seen = b""
    loop = asyncio.get_running_loop()
    until = loop.time() + limit
    while want not in seen and loop.time() < until:
        try:
            chunk = await asyncio.wait_for(session.read(), 0.5)
        except asyncio.TimeoutError:
            continue
        if chunk is None:
            break
        seen += chunk
    return seen


@pytest.mark.asyncio
async def test_an_interactive_session_under_tmux(fake_bin, workdir, tmux):
    fake_bin("claude", INTERACTIVE_CLAUDE)
    h = H.local_default()
    session = await asyncio.wait_for(h.start_interactive(req("claude", workdir, mode="interactive", model="opus")),
                                     RUN_TIMEOUT)
    assert repr(session) == f"InteractiveSession(id={session.id}, vendor=claude)"
    assert session.vendor == "claude"
    assert session.tmux_session == "kelvo-cli-" + session.id
    assert re.fullmatch(r"cli-sess-[0-9a-f-]{36}", session.id)
    assert has_tmux_session(session.tmux_session)
    assert (workdir / "CLAUDE.md").exists()
    [listed] = h.sessions()
    assert list(listed) == ["id", "vendor", "tmux_session", "started_at"]
    assert listed["id"] == session.id and listed["vendor"] == "claude"
    assert listed["tmux_session"] == session.tmux_session
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", listed["started_at"])

    assert await session.send_keys(b"hello\r") is True
    assert b"got:hello" in await read_until(session, b"got:hello")
    assert await session.send_keys([104, 105, 13]) is True
    assert b"got:hi" in await read_until(session, b"got:hi")
    assert await session.resize(100, 40) is True
    screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session.tmux_session], capture_output=True,
                            text=True).stdout
    assert "claude ready --model opus" in screen

    assert await session.stop() is None
    assert not has_tmux_session(session.tmux_session)
    assert h.sessions() == []
    assert await read_until(session, b"\x00never") is not None
    assert await asyncio.wait_for(session.read(), 5) is None
    assert await asyncio.wait_for(session.read(), 5) is None
    for _ in range(200):
        if await session.send_keys(b"late") is False:
            break
        await asyncio.sleep(0.02)
    else:
        pytest.fail("send_keys still queues after the session ended")
    assert await session.resize(80, 24) is False
    with pytest.raises(RuntimeError, match=f"^session not found: {session.id}$"):
        await session.stop()
    with pytest.raises(RuntimeError, match=f"^session not found: {session.id}$"):
        await h.stop_session(session.id)


@pytest.mark.asyncio
async def test_session_arguments_are_converted_at_the_call(fake_bin, workdir, tmux):
    fake_bin("claude", INTERACTIVE_CLAUDE)
    h = H.local_default()
    session = await asyncio.wait_for(h.start_interactive(req("claude", workdir)), RUN_TIMEOUT)
    try:
        with pytest.raises(TypeError, match="^Can't extract `str` to `Vec`$"):
            session.send_keys("ls\r")
        with pytest.raises(OverflowError):
            session.send_keys([256])
        with pytest.raises(OverflowError):
            session.resize(70000, 40)
        with pytest.raises(TypeError, match="^argument 'cols': "):
            session.resize("wide", 40)
        with pytest.raises(TypeError, match="^argument 'id': "):
            h.stop_session(5)
        assert await session.send_keys(data=bytearray(b"x")) is True
        assert await session.resize(rows=30, cols=90) is True
    finally:
        await session.stop()


@pytest.mark.asyncio
async def test_starts_at_the_same_time_cannot_pass_the_session_limit(fake_bin, workdir, tmux):
    fake_bin("claude", INTERACTIVE_CLAUDE)
    h = H.local_default()
    limit = 8
    outcomes = await asyncio.wait_for(asyncio.gather(
        *(h.start_interactive(req("claude", workdir)) for _ in range(limit + 3)), return_exceptions=True),
        RUN_TIMEOUT)
    sessions = [o for o in outcomes if isinstance(o, coding_cli.InteractiveSession)]
    errors = [str(o) for o in outcomes if isinstance(o, RuntimeError)]
    assert len(sessions) == limit
    assert errors == ["invalid request: max_concurrent_sessions reached (8)"] * 3
    assert sorted(s["id"] for s in h.sessions()) == sorted(s.id for s in sessions)
    for s in sessions:
        await s.stop()
    assert h.sessions() == []


def tmux_session_names():
    listed = subprocess.run(["tmux", "list-sessions", "-F", "#{session_name}"], capture_output=True, text=True)
    return set(listed.stdout.split()) if listed.returncode == 0 else set()


@pytest.mark.asyncio
async def test_starts_cancelled_at_random_points_leave_no_tmux_session_unlisted(fake_bin, workdir, tmux):
    fake_bin("claude", INTERACTIVE_CLAUDE)
    h = H.local_default()
    loop = asyncio.get_running_loop()
    began = loop.time()
    first = await asyncio.wait_for(h.start_interactive(req("claude", workdir)), RUN_TIMEOUT)
    whole = loop.time() - began
    await first.stop()
    rng = random.Random(7)
    for _ in range(100):
        try:
            await asyncio.wait_for(h.start_interactive(req("claude", workdir)), rng.uniform(0, whole * 1.2))
        except (asyncio.TimeoutError, RuntimeError):
            pass  # cancelled, or a start that met the tmux server as it ended with its last session
        if len(h.sessions()) >= 4:
            for listed in h.sessions():
                await h.stop_session(listed["id"])

    async def settled(check, limit=20):
        # Held over three looks in a row: a start cancelled while `tmux new-session` still ran
        # has its session appear, unlisted, before its clean-up kills it.
        until = loop.time() + limit
        held = 0
        while loop.time() < until:
            held = held + 1 if check() else 0
            if held == 3:
                return True
            await asyncio.sleep(0.05)
        return False

    assert await settled(lambda: tmux_session_names() <= {s["tmux_session"] for s in h.sessions()})
    for listed in h.sessions():
        await h.stop_session(listed["id"])
    assert h.sessions() == []
    assert await settled(lambda: not tmux_session_names(), 10)


@pytest.mark.asyncio
async def test_a_failing_tmux_is_reported_with_its_exit_code(fake_bin, workdir, tmux):
    fake_bin("tmux", "exit 1\n")
    h = H.local_default()
    with pytest.raises(RuntimeError) as e:
        await h.start_interactive(req("codex", workdir))
    assert str(e.value) == ("invalid request: tmux new-session failed with exit code Some(1); "
                            "check that tmux is installed in the isolator")
    assert h.sessions() == []
    assert (workdir / "AGENTS.md").exists()  # the workspace was projected before tmux ran
